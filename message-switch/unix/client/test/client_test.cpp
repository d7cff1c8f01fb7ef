#include "message-switch/unix/client/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/defer.h"
#include "message-switch/testing/switch.h"
#include "message-switch/unix/protocol_unix.h"
#include "testing/setting_guard.h"

namespace cl = q4::message_switch_unix::protocol_unix::client;
namespace err = q4::message_switch_core::error;
using q4::message_switch_core::Message_switch;
using namespace q4::test;

namespace {

// The process has one client, bound to the first switch it reaches, so the
// whole binary shares one switch and one echo server on "svc". A test that
// stops the switch starts it again at the same path.
struct Shared {
  Shared() {
    pu::retry_interval().set(0.1);
    if (!pu::server::listen([](const std::string& p) { return "echo:" + p; }, sock, "svc")) std::abort();
  }
  void restart() {
    sw.kill_now();
    ::unlink(sock.c_str());  // so that start_switch waits for the new socket
    sw = start_switch(dir, sock);
  }
  std::shared_ptr<cl::t> client() {
    auto c = cl::connect(sock);
    if (!c) throw q4::Failure("connect: " + cl::pp_error(c.error()));
    return *c;
  }
  TempDirectory dir;
  std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
};

Shared& shared() {
  static Shared s;
  return s;
}

bool reply_queue_empty(Client& peer) {
  const auto d = proto::diagnostics::t_of_rpc(q4::jsonrpc::of_string(peer.must(proto::in::Diagnostics{})));
  for (const auto& [name, q] : d.transient_queues) {
    if (name == pu::whoami()) return q.queue_contents.empty();
  }
  return false;
}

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
  auto c = shared().client();
  auto again = cl::connect(shared().dir.path("elsewhere"));
  ASSERT_TRUE(again);
  EXPECT_EQ(c.get(), again->get());

  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const std::string body = std::to_string(i) + "/" + std::to_string(k);
        auto r = cl::rpc(*c, "svc", std::nullopt, body);
        if (r && *r == "echo:" + body) ++good;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 20);

  auto l = cl::list(*c, "svc");
  ASSERT_TRUE(l);
  EXPECT_NE(std::find(l->begin(), l->end(), "svc"), l->end());
  EXPECT_TRUE(cl::diagnostics(*c));
}

// A call stuck on a switch that does not answer holds the client lock; a call
// with a timeout gives up waiting for that lock when its time is up.
TEST(MessageSwitchClient, ATimeoutBoundsTheWaitForTheClientLock) {
  static int round = 0;  // the trace file outlives a repetition: each has its own payload
  const std::string stalled = "stalled-" + std::to_string(++round);
  auto c = shared().client();
  Client admin(shared().sock);
  admin.admin({"fault", "stall", "1", "request", pu::whoami()});
  auto stuck = std::async(std::launch::async, [&] { return cl::rpc(*c, "svc", std::nullopt, stalled); });
  // Whatever fails below, the stalled call goes on, so that its future can end.
  const auto release = q4::defer([&] {
    try {
      Client(shared().sock).admin({"release"});
    } catch (...) {
    }
  });
  ASSERT_TRUE(wait_until([&] {
    return slurp(shared().dir.path("trace.txt")).find(" " + stalled + "\n") != std::string::npos;
  }));
  auto bounded = std::async(std::launch::async, [&] { return cl::rpc(*c, "svc", 1, "bounded"); });
  const bool returned = bounded.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_NE(stuck.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  admin.admin({"release"});
  ASSERT_TRUE(returned);
  const auto r = bounded.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  EXPECT_EQ(stuck.get(), "echo:" + stalled);
}

// disconnect shuts the connections down, but their descriptors stay taken
// while the client's threads hold them: sockets opened right after it never
// receive the client's requests, and the client comes back on its own.
TEST(MessageSwitchClient, SocketsOpenedAfterDisconnectGetNothingOfTheClient) {
  auto c = shared().client();
  ASSERT_EQ(cl::rpc(*c, "svc", 30, "before"), "echo:before");
  cl::disconnect(*c);
  std::vector<std::pair<q4::unixext::Fd, q4::unixext::Fd>> pairs;
  for (int i = 0; i < 8; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pairs.emplace_back(q4::unixext::Fd(fds[0]), q4::unixext::Fd(fds[1]));
  }
  (void)cl::list(*c, "svc");
  ASSERT_EQ(cl::rpc(*c, "svc", 30, "after"), "echo:after");
  for (const auto& [a, b] : pairs) {
    char byte;
    for (const int fd : {a.get(), b.get()}) {
      EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << fd;
      EXPECT_EQ(errno, EAGAIN) << fd;
    }
  }
}

// Every repetition leaves the switch as it found it: its request is taken and
// acknowledged by the test, its late reply acknowledged by the client.
TEST(MessageSwitchClient, LateRepliesAreAcknowledgedAndTimeoutsHoldWhileTheSwitchIsDown) {
  static int round = 0;
  const std::string late = "late-" + std::to_string(++round);
  auto c = shared().client();
  Client peer(shared().sock);
  // Nobody serves "nobody": the call times out and its waiter goes away. No
  // assertion may end the test while standard output is captured.
  testing::internal::CaptureStdout();
  bool capturing = true;
  const auto end_capture = q4::defer([&] {
    if (capturing) (void)testing::internal::GetCapturedStdout();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = cl::rpc(*c, "nobody", 1, late);
  EXPECT_EQ(r, (q4::message_switch_core::Rpc_result<std::string>(tl::unexpected(Message_switch{err::Timeout{}}))));
  // Deadlines are whole seconds: a timer may fire up to a second late, more under load.
  EXPECT_LE(since(t0), 1.0 + 4.0);
  std::optional<proto::message_id> id;
  std::string reply_to;
  for (const auto& [mid, msg] : peer.transfer("nobody", std::nullopt, 5).messages) {
    peer.must(proto::in::Ack{mid});
    if (msg.payload == late) {
      id = mid;
      reply_to = std::get<proto::message::Request>(msg.kind).reply;
    }
  }
  // The late reply is acknowledged (it leaves the reply queue), then reported.
  bool acknowledged = false;
  if (id) {
    peer.must(proto::in::Send{reply_to, {"too late", proto::message::Response{*id}}});
    acknowledged = wait_until([&] { return reply_queue_empty(peer); });
    // Replies are handled one after the other: once this call is answered,
    // the late one has been reported.
    EXPECT_EQ(cl::rpc(*c, "svc", 30, late), "echo:" + late);
  }
  capturing = false;
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << late << " never reached the switch";
  EXPECT_TRUE(acknowledged);
  EXPECT_NE(out.find("no wakener for id nobody," + std::to_string(id->second) + "\n"), std::string::npos) << out;

  // The switch goes away: the call gives up at its timeout instead of retrying for ever.
  shared().sw.kill_now();
  t0 = std::chrono::steady_clock::now();
  r = cl::rpc(*c, "svc", 2, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  EXPECT_GE(since(t0), 1.0 - 0.05);
  EXPECT_LE(since(t0), 2.0 + 4.0);

  // Back again: the event thread and the echo server reconnect and calls go through.
  shared().restart();
  r = cl::rpc(*c, "svc", 30, "back");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:back");
}

// An error answer read whole to one caller's command (a 500 with a body)
// leaves the request connection and the reply queue: a call already waiting
// gets its reply. "Not logged in" retires the connection: the waiting call
// fails at once, since the switch dropped its reply queue.
TEST(MessageSwitchClient, AnotherCallersErrorAnswerFailsAWaitingCallOnlyWhenItRetiresTheConnection) {
  static int round = 0;
  for (const auto& [fault, keeps] : {std::pair{"refused", true}, std::pair{"notloggedin", false}}) {
    SCOPED_TRACE(fault);
    const std::string queue = "manual-" + std::to_string(++round);
    auto c = shared().client();
    Client peer(shared().sock);
    auto waiting = std::async(std::launch::async, [&] { return cl::rpc(*c, queue, 30, "slow"); });
    auto request = peer.transfer(queue, std::nullopt, 10);
    ASSERT_EQ(request.messages.size(), 1u);
    const auto& [id, msg] = request.messages[0];
    peer.must(proto::in::Ack{id});
    peer.admin({"fault", fault, "1", "list", pu::whoami()});
    const auto l = cl::list(*c, "svc");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), Message_switch{err::Unsuccessful_response{}});
    if (keeps) {
      // A retirement would have failed the waiting call before list returned.
      EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      peer.must(proto::in::Send{std::get<proto::message::Request>(msg.kind).reply,
                                {"the reply", proto::message::Response{id}}});
      EXPECT_EQ(waiting.get(), "the reply");
    } else {
      ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const auto r = waiting.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Message_switch{err::Failed_to_read_response{}});
    }
    EXPECT_EQ(cl::rpc(*c, "svc", 30, "next"), "echo:next");
  }
}

TEST(MessageSwitchClient, DeletedQueueAnswersAtOnce) {
  auto c = shared().client();
  Client(shared().sock).admin({"fault", "gone", "1", "request", pu::whoami()});
  auto r = cl::rpc(*c, "gone", 30, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Queue_deleted{"gone"}});
  EXPECT_EQ(cl::pp_error(r.error()), "The queue gone has been deleted");
}

}  // namespace
