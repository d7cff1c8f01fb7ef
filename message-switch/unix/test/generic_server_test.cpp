#include "message-switch/generic/server.h"

#include <gtest/gtest.h>

#include <future>

#include "message-switch/generic/client.h"
#include "message-switch/testing/switch_fixture.h"
#include "message-switch/unix/test/counting_transport.h"
#include "testing/setting_guard.h"

namespace cl = q4::message_switch_core::make::client;
namespace sv = q4::message_switch_core::make::server;
using namespace q4::test;

namespace {

// Payloads seen by the processing function, in order.
struct Seen {
  std::mutex m;
  std::vector<std::string> payloads;
  void add(const std::string& p) {
    std::lock_guard g(m);
    payloads.push_back(p);
  }
  bool has(const std::string& p) {
    std::lock_guard g(m);
    return std::find(payloads.begin(), payloads.end(), p) != payloads.end();
  }
};

bool queue_empty(Client& peer, const std::string& queue) {
  const auto d = proto::diagnostics::t_of_rpc(q4::jsonrpc::of_string(peer.must(proto::in::Diagnostics{})));
  for (const auto& [name, q] : d.permanent_queues)
    if (name == queue) return q.queue_contents.empty();
  return false;
}

// A stand-in switch on a fresh socket, and a transport that counts the
// connections a server makes through it.
class GenericServerOnSwitch : public On_switch {
 protected:
  const std::string& sock = sock_;
  std::shared_ptr<Counting> tr = std::make_shared<Counting>();
};

TEST(GenericServer, AFailingMessageIsAnsweredWithItsErrorAndThePollGoesOn) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  auto seen = std::make_shared<Seen>();
  auto s = sv::listen(mk::unix_transport::make(), [seen](const std::string& p) -> std::string {
    seen->add(p);
    if (p == "bad") q4::failwith("boom");
    return "ok:" + p;
  }, sock, "svc");
  ASSERT_TRUE(s);
  auto c = cl::connect(mk::unix_transport::make(), sock);
  ASSERT_TRUE(c);

  struct Case {
    std::string body, reply;
  };
  for (const auto& k : {Case{"bad", "Failure(\"boom\")"}, Case{"good", "ok:good"}, Case{"bad", "Failure(\"boom\")"}}) {
    auto r = cl::rpc(**c, "svc", 30, k.body);
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, k.reply);
  }

  // A Response is passed on and acknowledged, and nothing is sent back.
  Client peer(sock);
  peer.must(proto::in::Send{"svc", {"answer", proto::message::Response{{"elsewhere", 7}}}});
  ASSERT_TRUE(wait_until([&] { return seen->has("answer") && queue_empty(peer, "svc"); }, 30));
  EXPECT_TRUE(queue_empty(peer, "svc"));
}

TEST_F(GenericServerOnSwitch, ShutdownAbandonsTheTransferAndClosesTheConnection) {
  auto s = sv::listen(tr, [](const std::string& p) { return p; }, sock, "svc");
  ASSERT_TRUE(s);
  auto c = cl::connect(mk::unix_transport::make(), sock);
  ASSERT_TRUE(c);
  ASSERT_TRUE(cl::rpc(**c, "svc", 30, "one"));
  const auto t0 = std::chrono::steady_clock::now();
  sv::shutdown(**s);
  EXPECT_LT(since(t0), q4::message_switch_core::protocol::transfer_timeout / 2);
  ASSERT_TRUE(wait_until([&] { return tr->live() == 0; }, 30));
  EXPECT_EQ(tr->disconnected(), 1u);
  sv::shutdown(**s);
}

// With the switch gone, the poll waits in the transport's connect; shutdown
// ends that wait.
TEST_F(GenericServerOnSwitch, ShutdownReturnsWhileReconnectingToAnAbsentSwitch) {
  SettingGuard<double> fast(pu::retry_interval(), 0.05);
  auto s = sv::listen(tr, [](const std::string& p) { return p; }, sock, "svc");
  ASSERT_TRUE(s);
  sw_.kill_now();
  ::unlink(sock.c_str());
  ASSERT_TRUE(wait_until([&] { return tr->attempts() >= 2; }));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([s = *s, done] {
    sv::shutdown(*s);
    done->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(GenericServerOnSwitch, AFailedTransferReconnectsAndClosesTheReplacedConnection) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  auto s = sv::listen(tr, [](const std::string& p) { return "re:" + p; }, sock, "svc");
  ASSERT_TRUE(s);
  auto c = cl::connect(mk::unix_transport::make(), sock);
  ASSERT_TRUE(c);
  ASSERT_TRUE(cl::rpc(**c, "svc", 30, "one"));
  // The server's login token is its process id.
  Client(sock).admin({"fault", "drop", "2", "transfer", std::to_string(::getpid())});
  // The Transfer under way answers this one; the next two are dropped.
  ASSERT_TRUE(cl::rpc(**c, "svc", 30, "kick"));
  ASSERT_TRUE(wait_until([&] { return tr->opened() >= 3; }, 60)) << tr->opened();
  ASSERT_TRUE(wait_until([&] { return tr->live() == 1; }, 60)) << tr->live();
  auto r = cl::rpc(**c, "svc", 30, "two");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "re:two");
  EXPECT_EQ(tr->opened(), 3u);
  EXPECT_EQ(tr->live(), 1u);
  EXPECT_EQ(tr->disconnected(), 2u);
}

// One failed exchange (an unreadable answer to a reply or to an
// acknowledgement, "not logged in", a Transfer answer cut short) retires the
// server's connection: it reconnects, and the next request is served. An
// error answer read whole (500 with a body) keeps the connection: a refused
// Transfer is sent again after the pause.
TEST_F(GenericServerOnSwitch, AFailedExchangeRetiresTheConnectionAndServingGoesOn) {
  SettingGuard<double> fast(pu::retry_interval(), 0.2);
  auto s = sv::listen(tr, [](const std::string& p) { return "re:" + p; }, sock, "svc");
  ASSERT_TRUE(s);
  auto c = cl::connect(mk::unix_transport::make(), sock);
  ASSERT_TRUE(c);
  Client peer(sock);
  peer.must(proto::in::CreatePersistent{"replies"});
  struct Row {
    const char* kind;
    const char* word;
    bool retires;
  };
  std::size_t n = 0;
  for (const auto& row : {Row{"garbage", "response", true}, Row{"garbage", "ack", true}, Row{"cut", "transfer", true},
                          Row{"notloggedin", "ack", true}, Row{"refused", "response", false},
                          Row{"refused", "ack", false}, Row{"refused", "transfer", false}}) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.word);
    n += row.retires;
    peer.admin({"fault", row.kind, "1", row.word, std::to_string(::getpid())});
    // The fault hits this request's exchanges or the Transfer after it.
    peer.send_request("svc", "hit", "replies");
    auto r = cl::rpc(**c, "svc", 10, "next");
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "re:next");
    // A Transfer sent before the fault was set answers both requests, and
    // the fault then cuts the Transfer after it: the reconnection may come
    // just after the call's answer.
    EXPECT_TRUE(wait_until([&] { return tr->opened() == 1 + n && tr->disconnected() == n; }, 30))
        << tr->opened() << " connections made, " << tr->disconnected() << " closed";
  }
  ASSERT_TRUE(wait_until([&] { return tr->live() == 1; }, 30)) << tr->live();
  sv::shutdown(**s);
}

}  // namespace
