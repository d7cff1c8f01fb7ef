#include "message-switch/generic/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "message-switch/generic/server.h"
#include "message-switch/unix/test/counting_transport.h"
#include "testing/setting_guard.h"

namespace cl = q4::message_switch_core::make::client;
namespace sv = q4::message_switch_core::make::server;
namespace err = q4::message_switch_core::error;
using q4::message_switch_core::Message_switch;
using namespace q4::test;

namespace {

std::string echo(const std::string& p) { return "echo:" + p; }

std::shared_ptr<sv::t> echo_server(const std::string& sock, const std::string& queue,
                                   std::shared_ptr<mk::Transport> tr = mk::unix_transport::make()) {
  auto s = sv::listen(std::move(tr), echo, sock, queue);
  if (!s) throw q4::Failure("listen: " + sv::pp_error(s.error()));
  return *s;
}

std::shared_ptr<cl::t> client(const std::string& sock, std::shared_ptr<mk::Transport> tr = mk::unix_transport::make()) {
  auto c = cl::connect(std::move(tr), sock);
  if (!c) throw q4::Failure("connect: " + cl::pp_error(c.error()));
  return *c;
}

TEST(GenericClient, RoundTripsWithTheGenericAndTheThreadBasedServers) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto generic = echo_server(sock, "gsvc");
  ASSERT_TRUE(pu::server::listen([](const std::string& p) { return "thread:" + p; }, sock, "tsvc"));
  auto c = client(sock);

  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const std::string body = std::to_string(i) + "/" + std::to_string(k);
        const bool to_generic = (i + k) % 2 == 0;
        auto r = cl::rpc(*c, to_generic ? "gsvc" : "tsvc", 30, body);
        if (r && *r == (to_generic ? "echo:" : "thread:") + body) ++good;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 20);

  auto l = cl::list(*c, "");
  ASSERT_TRUE(l);
  for (const char* q : {"gsvc", "tsvc"}) EXPECT_NE(std::find(l->begin(), l->end(), q), l->end()) << q;
  auto d = cl::diagnostics(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->transient_queues.size(), 1u);
  EXPECT_TRUE(cl::destroy(*c, "nobody-here"));
}

TEST(GenericClient, TimedOutWaitersAreRemovedAndLateRepliesAreReportedAndAcknowledged) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto srv = echo_server(sock, "svc");
  auto c = client(sock);
  Client peer(sock);

  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cl::rpc(*c, "nobody", 1, "late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  EXPECT_LE(since(t0), 1.0 + 1.0 + 0.5);
  auto late = peer.transfer("nobody", std::nullopt, 10);
  ASSERT_EQ(late.messages.size(), 1u);

  // A second call stays waiting: its identifier is listed beside the late
  // reply (it was registered under the request lock before the poll could
  // handle anything).
  auto waiting = std::async(std::launch::async, [&] { return cl::rpc(*c, "pending", 60, "wait"); });
  auto pending = peer.transfer("pending", std::nullopt, 10);
  ASSERT_EQ(pending.messages.size(), 1u);

  const auto& [id, msg] = late.messages[0];
  const auto reply_queue = std::get<proto::message::Request>(msg.kind).reply;
  peer.must(proto::in::Send{reply_queue, {"too late", proto::message::Response{id}}});
  // Replies are handled in order: once this call is answered, the late one was seen.
  auto ok = cl::rpc(*c, "svc", 30, "after");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "echo:after");
  const auto& [pid, pmsg] = pending.messages[0];
  // The late reply was acknowledged: only the pending call's reply will come.
  auto d = cl::diagnostics(*c);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->transient_queues.size(), 1u);
  EXPECT_TRUE(d->transient_queues[0].second.queue_contents.empty());
  const std::string no_wakener = "no wakener for id " + reply_queue + ", ";
  const std::string have = "  have wakener id pending, " + std::to_string(pid.second) + "\n";
  EXPECT_NE(out.find(no_wakener), std::string::npos) << out;
  EXPECT_NE(out.find(have), std::string::npos) << out;

  peer.must(proto::in::Send{std::get<proto::message::Request>(pmsg.kind).reply, {"now", proto::message::Response{pid}}});
  auto w = waiting.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "now");
}

TEST(GenericClient, TimeoutWhileTheSwitchIsDownThenCallsGoThroughAgain) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto srv = echo_server(sock, "svc");
  auto c = client(sock);
  ASSERT_TRUE(cl::rpc(*c, "svc", 30, "before"));

  sw.kill_now();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cl::rpc(*c, "svc", 2, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  EXPECT_GE(since(t0), 2.0 - 0.05);
  EXPECT_LE(since(t0), 2.0 + 1.0 + 0.5);

  // The same server and client reconnect to the restarted switch.
  sw = start_switch(dir, sock);
  r = cl::rpc(*c, "svc", 30, "back");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:back");
}

TEST(GenericClient, DeletedQueueAnswersAtOnce) {
  TempDirectory dir;
  const std::string sock = dir.path("fake");
  start_fake_switch(sock);
  auto c = client(sock);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cl::rpc(*c, "gone", 30, "x");
  ASSERT_FALSE(r);
  EXPECT_LT(since(t0), 10.0);
  EXPECT_EQ(r.error(), Message_switch{err::Queue_deleted{"gone"}});
  EXPECT_EQ(cl::pp_error(r.error()), "The queue gone has been deleted");
  EXPECT_EQ(cl::error_to_msg(r).error(), Message_switch{err::Msg{"The queue gone has been deleted"}});
}

TEST(GenericClient, ReconnectionsCloseTheConnectionsTheyReplace) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto srv = echo_server(sock, "svc");
  auto tr = std::make_shared<Counting>("generic-transfer-client");
  auto c = client(sock, tr);
  ASSERT_TRUE(cl::rpc(*c, "svc", 30, "first"));
  Client(sock).admin({"fault", "drop", "3", "transfer", "generic-transfer-client"});
  // The Transfer under way brings this reply; the next three are dropped.
  ASSERT_TRUE(cl::rpc(*c, "svc", 30, "kick"));
  ASSERT_TRUE(wait_until([&] { return tr->opened() >= 8; }, 60)) << tr->opened();
  ASSERT_TRUE(wait_until([&] { return tr->live() == 2; }, 60)) << tr->live();
  auto r = cl::rpc(*c, "svc", 30, "again");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:again");
  EXPECT_EQ(tr->opened(), 8u);
  EXPECT_EQ(tr->disconnected(), 6u);
}

TEST(GenericClient, AFailingAckIsRetriedAfterThePauseOnFreshConnections) {
  SettingGuard<double> fast(pu::retry_interval(), 0.5);
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto srv = echo_server(sock, "svc");
  auto tr = std::make_shared<Counting>("generic-ack-client");
  auto c = client(sock, tr);
  Client(sock).admin({"fault", "error", "2", "ack", "generic-ack-client"});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cl::rpc(*c, "svc", 60, "acked");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:acked");
  EXPECT_GE(since(t0), 2 * 0.5 - 0.05);
  EXPECT_EQ(tr->opened(), 6u);
  ASSERT_TRUE(wait_until([&] { return tr->live() == 2; }, 60)) << tr->live();
  EXPECT_EQ(tr->disconnected(), 4u);
  // The acknowledgement went through: the reply queue is empty.
  ASSERT_TRUE(wait_until([&] {
    auto d = cl::diagnostics(*c);
    return d && d->transient_queues.size() == 1 && d->transient_queues[0].second.queue_contents.empty();
  }));
}

}  // namespace
