// The client over Xmlrpc_client against the stand-in management-API server,
// on a Unix-domain socket, on TCP and through a TLS tunnel (a real stunnel
// at each end): what goes on the wire and what comes back to the caller.
#include "sarn-client/xmlrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "http-svr/testing/api_stand_in.h"
#include "rpc/src/lib/xmlrpc.h"
#include "sarn-client/client.h"
#include "sarn-consts/api_errors.h"
#include "sarn-types/api/testing/realistic_records.h"
#include "stunnel/stunnel.h"
#include "stunnel/testing/tls.h"
#include "testing/temp_directory.h"

namespace q4::client {
namespace {

using rpc::Value;

Value S(std::string s) { return Value::String(std::move(s)); }

class EndToEnd : public ::testing::Test {
 protected:
  // The order is a chain of needs: the TLS material and the server's path lie in dir_, and the
  // front is given the material and the server's TCP port. The tests share all four for the whole
  // suite, so they are started once.
  static void SetUpTestSuite() {
    dir_ = new test::TempDirectory("q4-client");
    material_ = new stunnel_testing::Material(dir_->dir());
    server_ = new api_stand_in::Server(dir_->path("api"));
    front_ = new stunnel_testing::Tls_echo_server(*material_, stunnel::stunnel_path(), server_->tcp_port());
  }
  static void TearDownTestSuite() {
    // Taken down in reverse, so the front goes before the server it forwards to, and the directory
    // goes last.
    delete front_;
    delete server_;
    delete material_;
    delete dir_;
  }
  // The server outlives each test, so answers set by one test would otherwise still be there for
  // the next.
  void SetUp() override { server_->clear_answers(); }

  // The three ways to the server, each as the client's rpc function.
  static std::vector<std::pair<std::string, Xmlrpc_rpc>> transports() {
    std::vector<std::pair<std::string, Xmlrpc_rpc>> out;
    out.emplace_back("Unix", Xmlrpc_rpc(xmlrpc_client::Unix{server_->unix_path()}));
    out.emplace_back("TCP", Xmlrpc_rpc(xmlrpc_client::TCP{"127.0.0.1", server_->tcp_port()}));
    // This way dials the front's port, not the server's. verify_cert is false, so these tests show
    // nothing about certificate checks.
    out.emplace_back("TLS", Xmlrpc_rpc(xmlrpc_client::SSL{
                                {.use_fork_exec_helper = false, .verify_cert = false}, "localhost", front_->port()}));
    return out;
  }

  // An answer is kept under its wire name and serves all three transports, so a test sets it once
  // before its loop.
  static void answer(const std::string& method, const rpc::Response& r) {
    server_->set_answer(method, xmlrpc::string_of_response(r));
  }

  // The body of the last request the server read.
  static std::string last_body() { return server_->requests().back().body; }

  // Static because SetUpTestSuite runs before a fixture object exists, and pointers so that
  // TearDownTestSuite can fix the order of destruction.
  static test::TempDirectory* dir_;
  static stunnel_testing::Material* material_;
  static api_stand_in::Server* server_;
  static stunnel_testing::Tls_echo_server* front_;
};
test::TempDirectory* EndToEnd::dir_ = nullptr;
stunnel_testing::Material* EndToEnd::material_ = nullptr;
api_stand_in::Server* EndToEnd::server_ = nullptr;
stunnel_testing::Tls_echo_server* EndToEnd::front_ = nullptr;

TEST_F(EndToEnd, LoginThenRecords) {
  answer("session.login_with_password", rpc::success(S("OpaqueRef:s1")));
  // The last field is empty in one role and holds one reference in the other, so both an empty and
  // a filled collection make the trip.
  const api::ref_role_to_role_t_map roles = {
      {{"OpaqueRef:r1"}, {"3f6e1c2a-0d4b-4e8f-9a1b-2c3d4e5f6a7b", "pool-admin", "The Pool Administrator role", {}}},
      {{"OpaqueRef:r2"},
       {"8a9b0c1d-2e3f-4a5b-8c7d-9e0f1a2b3c4d", "vm-operator", "The VM Operator role", {{"OpaqueRef:r3"}}}},
  };
  answer("role.get_all_records", rpc::success(api::rpc_of_ref_role_to_role_t_map(roles)));
  for (const auto& [where, rpc] : transports()) {
    const std::string session = Client.Session.login_with_password(rpc, "root", "pw", "1.0", "q4d");
    EXPECT_EQ(session, "OpaqueRef:s1") << where;
    // Login sends its four texts in argument order and no session. The session it returns is then
    // the sole parameter of the next call.
    EXPECT_EQ(last_body(),
              xmlrpc::string_of_call({"session.login_with_password", {S("root"), S("pw"), S("1.0"), S("q4d")}}))
        << where;
    EXPECT_EQ(Client.Role.get_all_records(rpc, session), roles) << where;
    EXPECT_EQ(last_body(), xmlrpc::string_of_call({"role.get_all_records", {S("OpaqueRef:s1")}})) << where;
  }
}

// A VM.get_all_records answer as a pool sends it: running guests and a
// halted one (no host, no domain), each about 7 KB of XML-RPC with every
// 64-bit integer as text.
TEST_F(EndToEnd, VmRecordsAsSent) {
  api::ref_VM_to_vM_t_map vms = api::testing::realistic_vms(6);
  // A reference into vms, so the edits below change the map itself and must come before it is
  // encoded into sent.
  api::vM_t& halted = vms[4].second;
  halted.power_state = api::vm_power_state::Halted;
  halted.resident_on = {"OpaqueRef:NULL"};
  halted.domid = -1;
  halted.memory_target = 0;
  halted.allowed_operations = {api::vm_operations::start, api::vm_operations::export_, api::vm_operations::destroy};
  halted.current_operations = {{"OpaqueRef:task-1", api::vm_operations::export_}};
  const std::string sent = xmlrpc::string_of_response(rpc::success(api::rpc_of_ref_VM_to_vM_t_map(vms)));
  // Set directly and not through answer(), because the exact text is needed again for the byte
  // comparison at the end.
  server_->set_answer("VM.get_all_records", sent);
  for (const auto& [where, rpc] : transports()) {
    const api::ref_VM_to_vM_t_map got = Client.VM.get_all_records(rpc, "OpaqueRef:s1");
    EXPECT_EQ(last_body(), xmlrpc::string_of_call({"VM.get_all_records", {S("OpaqueRef:s1")}})) << where;
    // Stops here on a size mismatch, since the loop indexes got by the positions in vms.
    ASSERT_EQ(got.size(), vms.size()) << where;
    for (std::size_t i = 0; i < vms.size(); ++i) {
      EXPECT_EQ(got[i].first, vms[i].first) << where << " VM " << i;
      EXPECT_EQ(got[i].second, vms[i].second) << where << " VM " << i;
    }
    // What came back is what was sent, to the byte.
    EXPECT_EQ(xmlrpc::string_of_response(rpc::success(api::rpc_of_ref_VM_to_vM_t_map(got))), sent) << where;
  }
}

TEST_F(EndToEnd, AsyncCallGivesTheTaskReference) {
  answer("Async.session.logout_subject_identifier", rpc::success(S("OpaqueRef:task-7")));
  for (const auto& [where, rpc] : transports()) {
    // The Async method sends its call under a name with the Async. prefix and decodes the answer
    // as a task reference, not as the result of the work.
    const api::ref_task task = Client.Async.Session.logout_subject_identifier(rpc, "OpaqueRef:s1", "S-1-5-21-7");
    EXPECT_EQ(task.text, "OpaqueRef:task-7") << where;
    EXPECT_EQ(last_body(), xmlrpc::string_of_call({"Async.session.logout_subject_identifier",
                                                   {S("OpaqueRef:s1"), S("S-1-5-21-7")}}))
        << where;
  }
}

TEST_F(EndToEnd, FailedAnswers) {
  // Two shapes of failure: here the first text becomes the code and the other two its parameters,
  // while Fault with one text below becomes a plain failure with INTERNAL ERROR: in front.
  answer("subject.get_record", rpc::failure(Value::Enum({S("HANDLE_INVALID"), S("subject"), S("OpaqueRef:x")})));
  answer("event.get_current_id", rpc::failure(Value::Enum({S("Fault"), S("database locked")})));
  for (const auto& [where, rpc] : transports()) {
    try {
      Client.Subject.get_record(rpc, "OpaqueRef:s1", "OpaqueRef:x");
      // Reached only if the call returned; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << where << ": no Server_error";
    } catch (const api_errors::Server_error& e) {
      EXPECT_EQ(e.code(), "HANDLE_INVALID") << where;
      EXPECT_EQ(e.params(), (std::vector<std::string>{"subject", "OpaqueRef:x"})) << where;
    }
    try {
      Client.Event.get_current_id(rpc, "OpaqueRef:s1");
      ADD_FAILURE() << where << ": no failure";
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), "INTERNAL ERROR: database locked") << where;
    }
  }
}

}  // namespace
}  // namespace q4::client
