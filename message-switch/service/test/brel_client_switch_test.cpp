#include "message-switch/service/brel_client_switch.h"

#include <gtest/gtest.h>

#include "brel-idl/lib/brel_client.h"
#include "message-switch/testing/switch.h"
#include "testing/setting_guard.h"

namespace bc = q4::brel_client;
using q4::rpc::Call;
using q4::rpc::Response;
using q4::rpc::Value;
using namespace q4::test;

namespace {

TEST(BrelClientSwitch, JsonCallsRoundTripThroughTheSwitchAndErrorsRaiseTheirText) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto echo = [](const Call& c) { return Response{true, Value::Enum({Value::String(c.name)})}; };
  ASSERT_TRUE(pu::server::listen(pu::server::process_of_rpcfn(echo), sock, "org.example.svc"));
  SettingGuard<std::string> path(bc::switch_path(), sock);
  auto fn = bc::json_switch_rpc("org.example.svc");
  EXPECT_EQ(fn(Call{"hello", {Value::Int(1)}}), (Response{true, Value::Enum({Value::String("hello")})}));
  EXPECT_EQ(fn(Call{"again", {}}), (Response{true, Value::Enum({Value::String("again")})}));

  try {
    bc::get_ok(q4::message_switch_core::Rpc_result<int>(
        tl::unexpected(q4::message_switch_core::Message_switch{q4::message_switch_core::error::Queue_deleted{"q"}})));
    ADD_FAILURE();
  } catch (const q4::Failure& e) {
    EXPECT_EQ(e.message(), "The queue q has been deleted");
  }
}

}  // namespace
