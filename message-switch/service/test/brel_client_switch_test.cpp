#include "message-switch/service/brel_client_switch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "brel-idl/lib/brel_client.h"
#include "message-switch/testing/switch.h"
#include "testing/setting_guard.h"

namespace bc = q4::brel_client;
using q4::rpc::Call;
using q4::rpc::Response;
using q4::rpc::Value;
using namespace q4::test;

namespace {

// The process's switch client is bound to the first switch it reaches, so the
// binary shares one switch and one echo server on "org.example.svc" (every
// repetition of the tests included).
struct Shared {
  Shared() {
    auto echo = [](const Call& c) { return Response{true, Value::Enum({Value::String(c.name)})}; };
    if (!pu::server::listen(pu::server::process_of_rpcfn(echo), sock, "org.example.svc")) std::abort();
  }
  TempDirectory dir;
  std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
};

Shared& shared() {
  static Shared s;
  return s;
}

// fn(call), or a test failure after 30 s: the calls of a switch rpc function
// have no timeout of their own, and a fault must fail the test, not hang it.
// The call goes on in a thread of its own, which holds all it uses.
std::optional<Response> bounded(const bc::rpcfn& fn, const Call& call) {
  auto result = std::make_shared<std::promise<Response>>();
  auto future = result->get_future();
  std::thread([fn, call, result] {
    try {
      result->set_value(fn(call));
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  }).detach();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << call.name << " within 30 s";
    return std::nullopt;
  }
  return future.get();
}

TEST(BrelClientSwitch, JsonCallsRoundTripThroughTheSwitchAndErrorsRaiseTheirText) {
  SettingGuard<std::string> path(bc::switch_path(), shared().sock);
  auto fn = bc::json_switch_rpc("org.example.svc");
  EXPECT_EQ(bounded(fn, Call{"hello", {Value::Int(1)}}), (Response{true, Value::Enum({Value::String("hello")})}));
  EXPECT_EQ(bounded(fn, Call{"again", {}}), (Response{true, Value::Enum({Value::String("again")})}));

  try {
    bc::get_ok(q4::message_switch_core::Rpc_result<int>(
        tl::unexpected(q4::message_switch_core::Message_switch{q4::message_switch_core::error::Queue_deleted{"q"}})));
    ADD_FAILURE();
  } catch (const q4::Failure& e) {
    EXPECT_EQ(e.message(), "The queue q has been deleted");
  }
}

}  // namespace
