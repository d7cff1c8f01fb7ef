// Byte-exact calls of the methods that depart from the common shapes: logins
// without a session, raw results, positional and Dict creates,
// create_from_record, Async twins, parameters easily swapped.
#include "sarn-client/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exn.h"

namespace q4::client {
namespace {

using rpc::Value;

// The one call that `f` makes through the rpc function it is given, as
// rpc::string_of_call prints it; the rpc function answers `answer`.
template <class F>
std::string sent(F&& f, const Value& answer = Value::String("OpaqueRef:answer")) {
  std::vector<rpc::Call> calls;
  auto rpc = [&](const rpc::Call& c) {
    calls.push_back(c);
    return rpc::success(answer);
  };
  f(rpc);
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? "" : rpc::string_of_call(calls[0]);
}

// An rpc function answering `v`.
auto answering(Value v) {
  return [v](const rpc::Call&) { return rpc::success(v); };
}

TEST(ClientTraps, LoginsTakeNoSession) {
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.login_with_password(rpc, "root", "pw", "1.0", "cli"); }),
            "-> session.login_with_password(S(root),S(pw),S(1.0),S(cli))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.slave_login(rpc, "OpaqueRef:h", "pw"); }),
            "-> session.slave_login(S(OpaqueRef:h),S(pw))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.slave_local_login(rpc, "pw"); }), "-> session.slave_local_login(S(pw))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.slave_local_login_with_password(rpc, "root", "pw"); }),
            "-> session.slave_local_login_with_password(S(root),S(pw))");
  auto session = answering(Value::String("OpaqueRef:s"));
  EXPECT_EQ(Client.Session.login_with_password(session, "root", "pw", "1.0", "cli"), "OpaqueRef:s");
}

TEST(ClientTraps, RawResultsComeBackAsReceived) {
  const Value answers[] = {Value::Dict({{"id", Value::Int(1)}}), Value::Enum({Value::Null()}), Value::Null()};
  for (const Value& a : answers) {
    auto rpc = answering(a);
    EXPECT_EQ(Client.Event.next(rpc, "s"), a);
    EXPECT_EQ(Client.Event.from(rpc, "s", {}, "", 30.0), a);
  }
  EXPECT_EQ(sent([](auto& rpc) { Client.Event.from(rpc, "s", {}, "token", 30.0); }),
            "-> event.from(S(s),[],S(token),F(30))");
}

TEST(ClientTraps, ResultNoneIgnoresTheAnswer) {
  for (const Value& a : {Value::Null(), Value::String("x"), Value::Enum({Value::Int(1)})}) {
    auto rpc = answering(a);
    EXPECT_EQ(Client.Session.logout(rpc, "s"), Unit{});
  }
}

TEST(ClientTraps, PositionalCreates) {
  EXPECT_EQ(sent([](auto& rpc) { Client.Task.create(rpc, "s", "label", "description"); }),
            "-> task.create(S(s),S(label),S(description))");
}

TEST(ClientTraps, SubjectCreateFromRecord) {
  const std::string create = "-> subject.create(S(s),{subject_identifier:S(S-1-5-21);other_config:{k:S(v)}})";
  EXPECT_EQ(sent([](auto& rpc) { Client.Subject.create(rpc, "s", "S-1-5-21", {{"k", "v"}}); }), create);
  // The record's uuid and roles stay behind.
  const api::subject_t record{"uuid-1", "S-1-5-21", {{"k", "v"}}, {{"OpaqueRef:r"}}};
  EXPECT_EQ(sent([&](auto& rpc) { Client.Subject.create_from_record(rpc, "s", record); }), create);
  EXPECT_EQ(sent([&](auto& rpc) { Client.Async.Subject.create_from_record(rpc, "s", record); }),
            "-> Async.subject.create(S(s),{subject_identifier:S(S-1-5-21);other_config:{k:S(v)}})");
  // An empty map still goes out.
  EXPECT_EQ(sent([](auto& rpc) { Client.Subject.create(rpc, "s", "", {}); }),
            "-> subject.create(S(s),{subject_identifier:S();other_config:{}})");
}

TEST(ClientTraps, AsyncTwinSendsTheSameAndGivesTheTaskText) {
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.logout_subject_identifier(rpc, "s", "S-1"); }),
            "-> session.logout_subject_identifier(S(s),S(S-1))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Async.Session.logout_subject_identifier(rpc, "s", "S-1"); }),
            "-> Async.session.logout_subject_identifier(S(s),S(S-1))");
  auto task = answering(Value::String("OpaqueRef:t"));
  EXPECT_EQ(Client.Async.Task.cancel(task, "s", "OpaqueRef:x").text, "OpaqueRef:t");
  auto empty = answering(Value::String(""));
  EXPECT_EQ(Client.Async.Event.register_(empty, "s", {}).text, "");
  auto three = answering(Value::Int(3));
  try {
    Client.Async.Event.unregister(three, "s", {"VM"});
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Expected string, got 'I(3)'");
  }
}

}  // namespace
}  // namespace q4::client
