#include "message-switch/generic/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>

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
  // The late reply was acknowledged (and so is this call's, which reached
  // the call before its acknowledgement): only the pending call's reply will come.
  EXPECT_TRUE(wait_until([&] {
    const auto d = cl::diagnostics(*c);
    return d && d->transient_queues.size() == 1 && d->transient_queues[0].second.queue_contents.empty();
  }));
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

// The Transfers of `queue` that the switch has taken (each with its fault), as
// its trace shows.
int transfers(const TempDirectory& dir, const std::string& queue) {
  std::istringstream in(slurp(dir.path("trace.txt")));
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    n += l.find(" POST /transfer ") != std::string::npos && l.find("\"" + queue + "\"") != std::string::npos;
  }
  return n;
}

// The messages in the transient queue `name`; nullopt when there is none.
std::optional<std::size_t> transient_queue(Client& peer, const std::string& name) {
  const auto d = proto::diagnostics::t_of_rpc(q4::jsonrpc::of_string(peer.must(proto::in::Diagnostics{})));
  for (const auto& [n, q] : d.transient_queues) {
    if (n == name) return q.queue_contents.size();
  }
  return std::nullopt;
}

// Dropped polls replace the event connection alone: the request connection
// and the reply queue it made stay, with the reply in it, whether the reply
// reached a waiting Transfer or was stored while the Transfer was held.
TEST(GenericClient, AReconnectionKeepsTheReplyQueue) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  const std::string me = "generic-transfer-client";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the reply stored while the Transfer is held" : "the reply reaches the waiting Transfer");
    TempDirectory dir;
    const std::string sock = dir.path("sock");
    Child sw = start_switch(dir, sock);
    auto srv = echo_server(sock, "svc");
    Client admin(sock);
    if (held) admin.admin({"fault", "stall", "1", "transfer", me});
    auto tr = std::make_shared<Counting>(me);
    auto c = client(sock, tr);
    // The poll's first Transfer has taken its fault: none, or the stall.
    ASSERT_TRUE(wait_until([&] { return transfers(dir, me) == 1; }));
    if (held) {
      auto kick = std::async(std::launch::async, [&] { return cl::rpc(*c, "svc", 30, "kick"); });
      ASSERT_TRUE(wait_until([&] { return transient_queue(admin, me) == 1u; }));
      admin.admin({"fault", "drop", "3", "transfer", me});
      admin.admin({"release"});
      EXPECT_EQ(kick.get(), "echo:kick");
    } else {
      admin.admin({"fault", "drop", "3", "transfer", me});
      EXPECT_EQ(cl::rpc(*c, "svc", 30, "kick"), "echo:kick");
    }
    // Three fresh event connections.
    ASSERT_TRUE(wait_until([&] { return tr->opened() == 2 + 3; })) << tr->opened();
    ASSERT_TRUE(wait_until([&] { return tr->live() == 2; })) << tr->live();
    auto r = cl::rpc(*c, "svc", 30, "again");
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "echo:again");
    // The reply reaches its call before it is acknowledged.
    EXPECT_TRUE(wait_until([&] { return transient_queue(admin, me) == 0u; }));
    EXPECT_EQ(tr->opened(), 2u + 3u);
    EXPECT_EQ(tr->disconnected(), 3u);
  }
}

// After a failed exchange on the request connection (an unreadable answer,
// an error answer with a body, the connection dropped) no call reads another
// call's answer: each of five calls under way gets its own reply or fails as
// having lost it, and the next call goes through on a fresh connection. An
// error answer read whole (500 with a body in chunks) keeps the connection
// and the reply queue: the refused call is sent again and every call gets its
// reply. "Not logged in" retires the connection.
TEST(GenericClient, EachCallGetsItsOwnReplyOrFailsAfterAFailedRequestExchange) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  const std::string me = "generic-echo-client";
  struct Row {
    const char* kind;
    const char* times;
    bool retires;
  };
  for (const auto& row : {Row{"garbage", "1", true}, Row{"garbage", "2", true}, Row{"notloggedin", "1", true},
                          Row{"drop", "1", true}, Row{"refused", "1", false}, Row{"refused", "2", false}}) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.times);
    TempDirectory dir;
    const std::string sock = dir.path("sock");
    Child sw = start_switch(dir, sock);
    auto srv = echo_server(sock, "svc");
    auto tr = std::make_shared<Counting>(me);
    auto c = client(sock, tr);
    Client(sock).admin({"fault", row.kind, row.times, "request", me});
    std::vector<std::pair<std::string, std::future<q4::message_switch_core::Rpc_result<std::string>>>> calls;
    for (const char* payload : {"a", "b", "c", "d", "e"}) {
      calls.emplace_back(payload,
                         std::async(std::launch::async, [&c, payload] { return cl::rpc(*c, "svc", 30, payload); }));
    }
    for (auto& [payload, call] : calls) {
      const auto r = call.get();
      if (r) {
        EXPECT_EQ(*r, std::string("echo:") + payload);
      } else {
        EXPECT_TRUE(row.retires) << payload << ": " << cl::pp_error(r.error());
        EXPECT_EQ(r.error(), Message_switch{err::Failed_to_read_response{}})
            << payload << ": " << cl::pp_error(r.error());
      }
    }
    EXPECT_EQ(cl::rpc(*c, "svc", 30, "after"), "echo:after");
    ASSERT_TRUE(wait_until([&] { return tr->live() == 2; })) << tr->live();
    if (row.retires) {
      EXPECT_GE(tr->disconnected(), 1u);
    } else {
      EXPECT_EQ(tr->opened(), 2u);
      EXPECT_EQ(tr->disconnected(), 0u);
    }
  }
}

// A reply whose acknowledgement fails is acknowledged again after the pause:
// on a fresh event connection when the answer retired the connection ("not
// logged in"), on the same one after an error answer read whole. The call
// has its reply before the first acknowledgement.
TEST(GenericClient, AFailingAckIsRetriedAfterThePauseOnFreshConnections) {
  SettingGuard<double> fast(pu::retry_interval(), 0.5);
  for (const auto& [kind, fresh] : {std::pair{"notloggedin", 2u}, std::pair{"refused", 0u}}) {
    SCOPED_TRACE(kind);
    TempDirectory dir;
    const std::string sock = dir.path("sock");
    Child sw = start_switch(dir, sock);
    auto srv = echo_server(sock, "svc");
    auto tr = std::make_shared<Counting>("generic-ack-client");
    auto c = client(sock, tr);
    Client(sock).admin({"fault", kind, "2", "ack", "generic-ack-client"});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cl::rpc(*c, "svc", 60, "acked");
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "echo:acked");
    // The acknowledgement went through after two pauses: the reply queue is empty.
    ASSERT_TRUE(wait_until([&] {
      auto d = cl::diagnostics(*c);
      return d && d->transient_queues.size() == 1 && d->transient_queues[0].second.queue_contents.empty();
    }));
    EXPECT_GE(since(t0), 2 * 0.5 - 0.05);
    EXPECT_EQ(tr->opened(), 2u + fresh);
    ASSERT_TRUE(wait_until([&] { return tr->live() == 2; }, 60)) << tr->live();
    EXPECT_EQ(tr->disconnected(), fresh);
  }
}

}  // namespace
