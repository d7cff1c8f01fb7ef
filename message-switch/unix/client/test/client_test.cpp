#include "message-switch/unix/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "message-switch/unix/protocol_unix.h"
#include "testing/setting_guard.h"
#include "testing/switch/switch.h"

namespace cl = q4::message_switch_unix::protocol_unix::client;
namespace err = q4::message_switch_core::error;
using q4::message_switch_core::Message_switch;
using namespace q4::test;

namespace {

TEST(MessageSwitchClient, ErrorTexts) {
  EXPECT_EQ(cl::pp_error(Message_switch{err::Timeout{}}), "Timeout");
  EXPECT_EQ(cl::pp_error(Message_switch{err::Failed_to_read_response{}}),
            "Failed to read response from the message-switch");
  EXPECT_EQ(cl::pp_error(Message_switch{err::Unsuccessful_response{}}),
            "Received an unexpected failure from the message-switch");
  EXPECT_EQ(cl::pp_error(Message_switch{err::Queue_deleted{"q"}}), "The queue q has been deleted");
  auto m = cl::error_to_msg(q4::message_switch_core::Rpc_result<int>(tl::unexpected(Message_switch{err::Timeout{}})));
  EXPECT_EQ(m.error(), Message_switch{err::Msg{"Timeout"}});
}

TEST(MessageSwitchClient, RoundTripsThroughTheStandInSwitch) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  ASSERT_TRUE(pu::server::listen([](const std::string& p) { return "echo:" + p; }, sock, "svc"));
  auto c = cl::connect(sock);
  ASSERT_TRUE(c);
  auto again = cl::connect(dir.path("elsewhere"));
  ASSERT_TRUE(again);
  EXPECT_EQ(c->get(), again->get());

  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const std::string body = std::to_string(i) + "/" + std::to_string(k);
        auto r = cl::rpc(**c, "svc", std::nullopt, body);
        if (r && *r == "echo:" + body) ++good;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 20);

  auto l = cl::list(**c, "svc");
  ASSERT_TRUE(l);
  EXPECT_NE(std::find(l->begin(), l->end(), "svc"), l->end());
  EXPECT_TRUE(cl::diagnostics(**c));
}

TEST(MessageSwitchClient, TimeoutWhileTheSwitchIsDownAndLateRepliesHaveNoWakener) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto c = cl::connect(sock);
  ASSERT_TRUE(c);

  // Nobody serves "nobody": the call times out and its waiter goes away.
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  auto r = cl::rpc(**c, "nobody", 1, "late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  // Deadlines are whole seconds: a timer may fire up to a second late, more under load.
  EXPECT_LE(since(t0), 1.0 + 1.5);
  Client peer(sock);
  auto got = peer.transfer("nobody", std::nullopt, 5);
  ASSERT_EQ(got.messages.size(), 1u);
  const auto& [id, msg] = got.messages[0];
  const auto& reply_to = std::get<proto::message::Request>(msg.kind).reply;
  peer.must(proto::in::Send{reply_to, {"too late", proto::message::Response{id}}});
  const std::string want = "no wakener for id nobody," + std::to_string(id.second) + "\n";
  std::string out;
  wait_until([&] { return false; }, 1.0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(want), std::string::npos) << out;

  // The switch goes away: the call gives up at its timeout instead of retrying for ever.
  sw.kill_now();
  t0 = std::chrono::steady_clock::now();
  r = cl::rpc(**c, "svc", 2, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  EXPECT_GE(since(t0), 1.0 - 0.05);
  EXPECT_LE(since(t0), 2.0 + 1.5);

  // Back again: the event thread reconnects and calls go through.
  ::unlink(sock.c_str());  // so that start_switch waits for the new socket
  sw = start_switch(dir, sock);
  ASSERT_TRUE(pu::server::listen([](const std::string& p) { return "echo:" + p; }, sock, "svc"));
  r = cl::rpc(**c, "svc", 10, "back");
  ASSERT_TRUE(r) << cl::pp_error(r.error()) << slurp(dir.path("trace.txt")).substr(0, 6000);
  EXPECT_EQ(*r, "echo:back");
}

TEST(MessageSwitchClient, DeletedQueueAnswersAtOnce) {
  TempDirectory dir;
  const std::string sock = dir.path("fake");
  start_fake_switch(sock);
  auto c = cl::connect(sock);
  ASSERT_TRUE(c);
  auto r = cl::rpc(**c, "gone", 30, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Queue_deleted{"gone"}});
  EXPECT_EQ(cl::pp_error(r.error()), "The queue gone has been deleted");
}

}  // namespace
