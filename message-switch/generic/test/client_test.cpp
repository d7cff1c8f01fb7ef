#include "message-switch/generic/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "base/defer.h"
#include "message-switch/generic/exchange.h"
#include "message-switch/generic/server.h"
#include "message-switch/generic/test/fake_transport.h"
#include "testing/child.h"
#include "testing/no_threads.h"

namespace cl = q4::message_switch_core::make::client;
namespace sv = q4::message_switch_core::make::server;
namespace err = q4::message_switch_core::error;
namespace in = q4::message_switch_core::protocol::in;
using q4::message_switch_core::Message_switch;
using q4::message_switch_core::connection::After;
using namespace q4::test;

namespace {

std::shared_ptr<cl::t> client(const std::shared_ptr<Fake_transport>& tr, cl::Options o = {}) {
  auto c = cl::connect(tr, "sw", std::move(o));
  if (!c) throw q4::Failure("connect: " + cl::pp_error(c.error()));
  return *c;
}

// Makes `o` count the replies reported as having no wakener, in the counter
// it gives.
std::shared_ptr<std::atomic<int>> counted_reports(cl::Options& o) {
  auto reports = std::make_shared<std::atomic<int>>(0);
  o.no_wakener = [reports](const proto::message_id&, const proto::message_id&, const std::vector<proto::message_id>&) {
    ++*reports;
  };
  return reports;
}

std::shared_ptr<sv::t> echo_server(const std::shared_ptr<Fake_transport>& tr, const std::string& queue) {
  auto s = sv::listen(tr, [](const std::string& p) { return "echo:" + p; }, "sw", queue);
  if (!s) throw q4::Failure("listen: " + sv::pp_error(s.error()));
  return *s;
}

// A client and an echo server on "svc", each over its own fake transport
// sharing nothing but the queues: the server's transport carries the queues.
struct Pair {
  std::shared_ptr<Fake_transport> tr = std::make_shared<Fake_transport>();
  std::shared_ptr<sv::t> srv = echo_server(tr, "svc");
  std::shared_ptr<cl::t> c = client(tr);
  ~Pair() { sv::shutdown(*srv); }
};

// Lists on `c`, expecting Failed_to_read_response within 10 s; `unblock`
// frees a list left waiting. False when it had to.
bool list_fails_at_once(cl::t& c, const std::function<void()>& unblock) {
  auto listed = std::async(std::launch::async, [&] { return cl::list(c, ""); });
  const bool returned = listed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "list waits";
  if (!returned) unblock();
  const auto l = listed.get();
  EXPECT_FALSE(l);
  if (!l) {
    EXPECT_EQ(l.error(), Message_switch{err::Failed_to_read_response{}});
  }
  return returned;
}

TEST(GenericClientOnFake, LogsInTwiceMakesItsReplyQueueAndRoundTrips) {
  Pair p;
  const auto cmds = p.tr->commands();
  // The server's login and queue, then the client's two logins and its reply queue on the first.
  ASSERT_GE(cmds.size(), 5u);
  EXPECT_EQ(cmds[0], "1 /login/" + std::to_string(::getpid()));
  EXPECT_EQ(cmds[1], "1 /persistent/svc");
  std::vector<std::string> client_cmds;
  for (const auto& c : cmds)
    if (c[0] != '1') client_cmds.push_back(c);
  ASSERT_GE(client_cmds.size(), 3u);
  EXPECT_EQ(client_cmds[0], "2 /login/fake-client");
  EXPECT_EQ(client_cmds[1], "3 /login/fake-client");
  EXPECT_EQ(client_cmds[2], "2 /transient/fake-client");

  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        const std::string body = std::to_string(i) + "/" + std::to_string(k);
        auto r = cl::rpc(*p.c, "svc", std::nullopt, body);
        if (r && *r == "echo:" + body) ++good;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 12);
  // Every reply was acknowledged.
  ASSERT_TRUE(wait_until([&] { return p.tr->contents("fake-client").empty(); }));

  auto l = cl::list(*p.c, "s");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, std::vector<std::string>{"svc"});
  EXPECT_TRUE(cl::destroy(*p.c, "svc"));
  l = cl::list(*p.c, "");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, std::vector<std::string>{"fake-client"});
}

// A failure while connecting closes every connection opened so far; an
// exception of the transport's connect passes through.
TEST(GenericClientOnFake, AFailedConnectClosesWhatItOpened) {
  const Message_switch unreadable{err::Failed_to_read_response{}};
  const Message_switch refused{err::Unsuccessful_response{}};
  struct Case {
    const char* name;
    std::function<void(Fake_transport&)> fault;
    std::optional<Message_switch> error;  // none: connect raises
    int opened;
  };
  const std::vector<Case> cases = {
      {"first login refused", [](Fake_transport& t) { t.fail_next<in::Login>(Fault::refuse); }, refused, 1},
      {"first login unreadable", [](Fake_transport& t) { t.fail_next<in::Login>(Fault::read_error); }, unreadable, 1},
      {"second login cut",
       [](Fake_transport& t) {
         t.fail_next<in::Login>(Fault::none);
         t.fail_next<in::Login>(Fault::cut);
       },
       unreadable, 2},
      {"reply queue refused", [](Fake_transport& t) { t.fail_next<in::CreateTransient>(Fault::refuse); }, refused, 2},
      {"first login closes the connection", [](Fake_transport& t) { t.fail_next<in::Login>(Fault::closes); },
       unreadable, 1},
      {"reply queue made, the connection closes",
       [](Fake_transport& t) { t.fail_next<in::CreateTransient>(Fault::closes); }, unreadable, 2},
      {"first connect raises", [](Fake_transport& t) { t.fail_connect(); }, std::nullopt, 0},
      {"second connect raises", [](Fake_transport& t) { t.fail_connect(1); }, std::nullopt, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto tr = std::make_shared<Fake_transport>();
    k.fault(*tr);
    if (k.error) {
      auto c = cl::connect(tr, "sw");
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), *k.error) << cl::pp_error(c.error());
    } else {
      EXPECT_THROW(cl::connect(tr, "sw"), q4::Unix_error);
    }
    EXPECT_EQ(tr->opened(), k.opened);
    EXPECT_EQ(tr->disconnected(), k.opened);
  }
}

TEST(GenericClientOnFake, ATimedOutCallAnswersTimeoutAndItsLateReplyIsReportedAndAcknowledged) {
  auto tr = std::make_shared<Fake_transport>();
  auto reports = std::make_shared<std::promise<std::pair<proto::message_id, proto::message_id>>>();
  cl::Options o;
  o.no_wakener = [reports](const proto::message_id& reply, const proto::message_id& answers,
                           const std::vector<proto::message_id>& waiting) {
    EXPECT_TRUE(waiting.empty());
    reports->set_value({reply, answers});
  };
  auto c = client(tr, o);
  auto call = std::async(std::launch::async, [&] { return cl::rpc(*c, "nobody", 5, "late"); });
  ASSERT_TRUE(wait_until([&] { return tr->contents("nobody").size() == 1 && tr->pending_timers() == 1; }));
  tr->fire_timers();
  const auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});

  const auto request = tr->contents("nobody")[0];
  const auto reply = tr->post("fake-client", {"too late", proto::message::Response{request.first}});
  auto seen = reports->get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [got, answers] = seen.get();
  EXPECT_EQ(got, reply);
  EXPECT_EQ(answers, request.first);
  ASSERT_TRUE(wait_until([&] { return tr->contents("fake-client").empty(); }));
}

TEST(GenericClientOnFake, ASendToADeletedQueueAnswersAtOnceAndCancelsTheTimer) {
  auto tr = std::make_shared<Fake_transport>();
  auto c = client(tr);
  tr->fail_next<in::Send>(Fault::no_id);
  auto r = cl::rpc(*c, "gone", 30, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Queue_deleted{"gone"}});
  EXPECT_EQ(tr->pending_timers(), 0);
}

TEST(GenericClientOnFake, AFailedSendIsRetriedAfterThePause) {
  Pair p;
  for (Fault f : {Fault::write_error, Fault::read_error, Fault::refuse}) {
    const int before = p.tr->count<in::Send>();
    p.tr->fail_next<in::Send>(f, 1, "fake-client");
    auto r = cl::rpc(*p.c, "svc", std::nullopt, "again");
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "echo:again");
    // The failed Send, the one that went through and the server's reply.
    EXPECT_EQ(p.tr->count<in::Send>() - before, 3);
  }
}

// A failed poll replaces the event connection only (and keeps it after an
// error answer read whole): the request connection, and so the reply queue
// with the replies in it, stays. The waiting call gets its reply whether it
// was queued when the poll failed or sent while the client reconnected, and
// the next call goes through.
TEST(GenericClientOnFake, AFailedPollKeepsTheReplyQueue) {
  for (Fault f : {Fault::cut, Fault::read_error, Fault::not_logged_in, Fault::refuse}) {
    const bool kept = f == Fault::refuse;
    for (const bool queued : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(f)) + (queued ? " queued" : " sent while reconnecting"));
      Pair p;
      ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Transfer>("fake-client") == 1; }));
      auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", 60, "ping"); });
      const auto unblock = q4::defer([&] { p.tr->fire_timers(); });  // a call left waiting ends as timed out
      ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 1; }));
      const proto::message::t reply{"pong", proto::message::Response{p.tr->contents("manual")[0].first}};
      p.tr->fail_next<in::Transfer>(f, 1, "fake-client");
      if (queued) {
        // The waiting Transfer finds the reply, then meets the fault.
        ASSERT_TRUE(p.tr->send("fake-client", reply));
      } else if (kept) {
        // The waiting Transfer answers empty and meets the fault; the reply
        // is sent while the client pauses.
        p.tr->expire_transfers();
        EXPECT_TRUE(p.tr->send("fake-client", reply));
      } else {
        // The waiting Transfer answers empty and meets the fault; the reply
        // is sent while the reconnection waits in connect.
        const int attempts = p.tr->attempts();
        p.tr->hold_connects(true);
        p.tr->expire_transfers();
        ASSERT_TRUE(wait_until([&] { return p.tr->attempts() == attempts + 1; }));
        EXPECT_TRUE(p.tr->send("fake-client", reply));
        p.tr->hold_connects(false);
      }
      ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const auto r = call.get();
      ASSERT_TRUE(r) << cl::pp_error(r.error());
      EXPECT_EQ(*r, "pong");
      EXPECT_TRUE(p.tr->exists("fake-client"));
      const auto next = cl::rpc(*p.c, "svc", std::nullopt, "next");
      ASSERT_TRUE(next) << cl::pp_error(next.error());
      EXPECT_EQ(*next, "echo:next");
      EXPECT_EQ(p.tr->count<in::Login>("fake-client"), kept ? 2 : 3);
      EXPECT_EQ(p.tr->disconnected(), kept ? 0 : 1);
      ASSERT_TRUE(wait_until([&] { return p.tr->live() == 1 + 2; }));
    }
  }
}

// A Transfer answered in full after which the switch closes the event
// connection retires it: nothing more is written on it, and the reply the
// answer brought, or one sent later, is acknowledged on a fresh one.
TEST(GenericClientOnFake, ATransferAnswerThatClosesTheEventConnectionRetiresIt) {
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "sent later");
    Pair p;
    ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Transfer>("fake-client") == 1; }));
    auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", 60, "ping"); });
    const auto unblock = q4::defer([&] { p.tr->fire_timers(); });  // a call left waiting ends as timed out
    ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 1; }));
    const proto::message::t reply{"pong", proto::message::Response{p.tr->contents("manual")[0].first}};
    p.tr->fail_next<in::Transfer>(Fault::closes, 1, "fake-client");
    if (!queued) p.tr->expire_transfers();
    ASSERT_TRUE(p.tr->send("fake-client", reply));
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get(), "pong");
    // The reply reaches its call before it is acknowledged.
    ASSERT_TRUE(wait_until([&] { return p.tr->contents("fake-client").empty(); }));
    // The event connection is the third link: its login and one Transfer.
    int on_closed = 0;
    for (const auto& c : p.tr->commands()) on_closed += c.rfind("3 ", 0) == 0;
    EXPECT_EQ(on_closed, 2);
    EXPECT_EQ(p.tr->count<in::Ack>("fake-client"), 1);
  }
}

// When the request connection falls out of step (or is not logged in) it is
// retired and the switch drops the reply queue with it: a call waiting for a
// reply fails at once, and the queue is made again on a fresh connection by
// the next exchange (an administrative command does not wait for the switch
// to make it). An error answer read whole to another caller's command leaves
// the connection and the queue: the waiting call gets its reply.
TEST(GenericClientOnFake, AWaitingCallFailsAtOnceOnlyWhenTheRequestConnectionIsRetired) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> fail;
    bool retires;
  };
  auto failed_list = [](Fault f) {
    return [f](Pair& p) {
      p.tr->fail_next<in::List>(f, 1, "fake-client");
      EXPECT_FALSE(cl::list(*p.c, ""));
    };
  };
  const std::vector<Case> cases = {
      {"a caller's exchange unreadable", failed_list(Fault::read_error), true},
      {"a caller's exchange cut", failed_list(Fault::cut), true},
      {"a caller's exchange answered not logged in", failed_list(Fault::not_logged_in), true},
      {"a caller's exchange refused", failed_list(Fault::refuse), false},
      {"the switch drops every connection", [](Pair& p) { p.tr->close_links(); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", 60, "slow"); });
    const auto unblock = q4::defer([&] { p.tr->fire_timers(); });  // a call left waiting ends as timed out
    ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 1; }));
    const int opened = p.tr->opened();
    k.fail(p);
    if (k.retires) {
      ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const auto r = call.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Message_switch{err::Failed_to_read_response{}});
    } else {
      // A retirement would have failed the call before the command returned.
      EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      EXPECT_EQ(p.tr->opened(), opened);
      EXPECT_EQ(p.tr->disconnected(), 0);
      const proto::message::t reply{"the reply", proto::message::Response{p.tr->contents("manual")[0].first}};
      ASSERT_TRUE(p.tr->send("fake-client", reply));
      ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(call.get(), "the reply");
    }
    const auto next = cl::rpc(*p.c, "svc", std::nullopt, "next");
    ASSERT_TRUE(next) << cl::pp_error(next.error());
    EXPECT_EQ(*next, "echo:next");
    EXPECT_TRUE(p.tr->exists("fake-client"));
    ASSERT_TRUE(wait_until([&] { return p.tr->live() == 1 + 2; }));
  }
}

// A call that logs in a fresh request connection while the switch cannot be
// reached gives up at its timeout, also while it waits in connect: the
// connect that replaces the request connection its own exchange retired, or
// one that an administrative command retired while the switch was away. Such
// a command has no timeout to bound a wait for the switch: it returns its
// error at once and leaves the reply queue to the next exchange, which makes
// it before the next call sends.
TEST(GenericClientOnFake, ATimeoutEndsACallWaitingToConnect) {
  for (const bool by_list : {false, true}) {
    SCOPED_TRACE(by_list ? "retired by a failed list" : "retired by the call's own exchange");
    Pair p;
    const int attempts = p.tr->attempts();
    p.tr->hold_connects(true);
    const auto unblock = q4::defer([&] { p.tr->hold_connects(false); });
    if (by_list) {
      p.tr->fail_next<in::List>(Fault::read_error, 1, "fake-client");
      if (!list_fails_at_once(*p.c, [&] { p.tr->hold_connects(false); })) continue;
      EXPECT_EQ(p.tr->attempts(), attempts);
      EXPECT_FALSE(p.tr->exists("fake-client"));
    } else {
      p.tr->fail_next<in::CreatePersistent>(Fault::read_error, 1, "fake-client");
    }
    auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "svc", 5, "held"); });
    const auto unblock_call = q4::defer([&] {
      p.tr->hold_connects(false);
      p.tr->fire_timers();
    });
    // The call's connect waits; after its own exchange retired the connection,
    // a single attempt to make the reply queue again came first.
    const int waiting = by_list ? 1 : 2;
    ASSERT_TRUE(wait_until([&] { return p.tr->attempts() == attempts + waiting && p.tr->pending_timers() == 1; }));
    p.tr->fire_timers();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});

    p.tr->hold_connects(false);
    const std::size_t seen = p.tr->commands().size();
    const auto next = cl::rpc(*p.c, "svc", std::nullopt, "next");
    ASSERT_TRUE(next) << cl::pp_error(next.error());
    EXPECT_EQ(*next, "echo:next");
    std::vector<std::string> paths;
    for (const auto& c : p.tr->commands()) paths.push_back(c.substr(c.find(' ') + 1));
    const auto made = std::find(paths.begin() + static_cast<std::ptrdiff_t>(seen), paths.end(), "/transient/fake-client");
    const auto sent = std::find(paths.begin() + static_cast<std::ptrdiff_t>(seen), paths.end(), "/request/svc/fake-client");
    EXPECT_NE(sent, paths.end());
    EXPECT_LT(made, sent) << "the call sent before its reply queue was made";
  }
}

// While the switch is away an administrative command returns its failure at
// once: the poll's reconnection waits for the switch without the request
// lock, and the command makes one connection attempt of its own when the
// request connection is gone. Calls go through once the switch is back.
TEST(GenericClientOnFake, AnAdministrativeCommandReturnsWhileTheSwitchIsAway) {
  Pair p;
  ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Transfer>("fake-client") == 1; }));
  const int attempts = p.tr->attempts();
  p.tr->set_down(true);
  const auto up = q4::defer([&] { p.tr->set_down(false); });
  // The server's and the client poll's reconnections wait for the switch.
  ASSERT_TRUE(wait_until([&] { return p.tr->attempts() == attempts + 2; }));
  // The first finds the request connection gone, the second has none.
  for (const char* which : {"first", "second"}) {
    SCOPED_TRACE(which);
    if (!list_fails_at_once(*p.c, [&] { p.tr->set_down(false); })) return;
  }
  EXPECT_EQ(p.tr->attempts(), attempts + 3);
  p.tr->set_down(false);
  const auto r = cl::rpc(*p.c, "svc", std::nullopt, "back");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:back");
}

// An exchange on the request connection that takes longer than the exchange
// deadline (a frozen switch) leaves the connection out of step: it is
// retired, the command fails, the waiting calls fail at once, and the next
// call goes through on a fresh connection.
TEST(GenericClientOnFake, AnExchangePastItsDeadlineRetiresTheRequestConnection) {
  Pair p;
  p.tr->set_exchange_deadline(0.2);
  auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", 60, "waiting"); });
  const auto unblock = q4::defer([&] {
    p.tr->release();
    p.tr->fire_timers();
  });
  ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 1; }));
  p.tr->fail_next<in::List>(Fault::stall, 1, "fake-client");
  list_fails_at_once(*p.c, [&] { p.tr->release(); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Failed_to_read_response{}});
  const auto next = cl::rpc(*p.c, "svc", std::nullopt, "next");
  ASSERT_TRUE(next) << cl::pp_error(next.error());
  EXPECT_EQ(*next, "echo:next");
}

// A reply whose acknowledgement fails is acknowledged again after the pause,
// each time on a fresh event connection, or on the same one after an error
// answer read whole; the request connection stays. An acknowledgement after
// which the switch closes the event connection is done, and the connection
// replaced.
TEST(GenericClientOnFake, AFailedAckIsRetriedOnFreshConnections) {
  struct Case {
    Fault fault;
    int times;
    int fresh;  // event connections made again
  };
  for (const Case& c : {Case{Fault::read_error, 2, 2}, Case{Fault::not_logged_in, 2, 2}, Case{Fault::refuse, 2, 0},
                        Case{Fault::closes, 1, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    Pair p;
    p.tr->fail_next<in::Ack>(c.fault, c.times, "fake-client");
    auto r = cl::rpc(*p.c, "svc", std::nullopt, "acked");
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "echo:acked");
    // The reply reaches its call before it is acknowledged, and an
    // acknowledgement that closes the connection is done before the
    // reconnection.
    ASSERT_TRUE(wait_until([&] { return p.tr->contents("fake-client").empty(); }));
    // The first, then one check of the request connection per reconnection.
    ASSERT_TRUE(wait_until([&] { return p.tr->count<in::CreateTransient>() == 1 + c.fresh; }));
    EXPECT_EQ(p.tr->opened(), 1 + 2 + c.fresh);
    EXPECT_EQ(p.tr->disconnected(), c.fresh);
  }
}

// A reply that reached the client is its call's, whatever fails after it:
// its acknowledgement, or the Transfer answer that brought it saying that the
// event connection closes, followed by a check of the request connection
// that retires it (and so fails the calls still waiting).
TEST(GenericClientOnFake, AReplyInHandIsNotFailedByWhatFollowsIt) {
  struct Case {
    const char* name;
    std::function<void(Fake_transport&)> fault;
  };
  const std::vector<Case> cases = {
      {"its acknowledgement unreadable", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::read_error, 1, "fake-client"); }},
      {"its acknowledgement cut", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::cut, 1, "fake-client"); }},
      {"its Transfer answer closes", [](Fake_transport& t) { t.fail_next<in::Transfer>(Fault::closes, 1, "fake-client"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Transfer>("fake-client") == 1; }));
    auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", 60, "ping"); });
    const auto unblock = q4::defer([&] { p.tr->fire_timers(); });  // a call left waiting ends as timed out
    ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 1; }));
    k.fault(*p.tr);
    // The check of the request connection at the reconnection retires it.
    p.tr->fail_next<in::CreateTransient>(Fault::read_error, 1, "fake-client");
    ASSERT_TRUE(p.tr->send("fake-client", {"pong", proto::message::Response{p.tr->contents("manual")[0].first}}));
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto r = call.get();
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "pong");
    ASSERT_TRUE(wait_until([&] { return p.tr->count<in::CreateTransient>("fake-client") == 3; }));
    ASSERT_TRUE(wait_until([&] { return p.tr->contents("fake-client").empty(); }));
    const auto next = cl::rpc(*p.c, "svc", std::nullopt, "next");
    ASSERT_TRUE(next) << cl::pp_error(next.error());
    EXPECT_EQ(*next, "echo:next");
  }
}

using Call = std::future<q4::message_switch_core::Rpc_result<std::string>>;

// A client and an echo server on "svc" over one fake transport, the replies
// no call waits for counted, and a call ("early") whose reply the poll takes
// and acknowledges while the answer to its Send is held.
struct Early_reply {
  std::shared_ptr<Fake_transport> tr = std::make_shared<Fake_transport>();
  std::shared_ptr<sv::t> srv = echo_server(tr, "svc");
  cl::Options o;
  std::shared_ptr<std::atomic<int>> reports = counted_reports(o);
  std::shared_ptr<cl::t> c = client(tr, o);
  Call call;

  // A call left waiting ends: a timed one by its timer, an untimed one with
  // the request connection.
  ~Early_reply() {
    tr->release();
    tr->fire_timers();
    if (call.valid() && call.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      tr->fail_next<in::List>(Fault::read_error, 1, "fake-client");
      (void)cl::list(*c, "");
    }
    sv::shutdown(*srv);
  }
  // Makes the call; true once its reply is taken and acknowledged.
  bool start(std::optional<std::int64_t> timeout) {
    if (!wait_until([&] { return tr->count<in::Transfer>("fake-client") == 1; })) return false;
    tr->fail_next<in::Send>(Fault::stall, 1, "fake-client");
    call = std::async(std::launch::async, [this, timeout] { return cl::rpc(*c, "svc", timeout, "early"); });
    return wait_until([&] { return tr->count<in::Ack>("fake-client") == 1; });
  }
  // The call ends with its reply, none reported.
  void expect_reply() {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto r = call.get();
    ASSERT_TRUE(r) << cl::pp_error(r.error());
    EXPECT_EQ(*r, "echo:early");
    EXPECT_EQ(*reports, 0);
  }
};

// A reply that reaches the client before the answer to its call's Send (so
// before the call has its identifier) is kept for that call, not reported as
// having no wakener.
TEST(GenericClientOnFake, AReplyThatComesBeforeItsSendIsAnsweredIsTheCallers) {
  Early_reply e;
  ASSERT_TRUE(e.start(60));
  e.tr->release();
  e.expect_reply();
}

// A timed call whose Send the switch holds returns Timeout at its timeout;
// the client finishes the exchange, and the reply, which no call waits for
// any more, is reported and acknowledged.
TEST(GenericClientOnFake, ATimedCallLeavesAnExchangeAtItsTimeout) {
  auto tr = std::make_shared<Fake_transport>();
  auto srv = echo_server(tr, "svc");
  const auto stop = q4::defer([&] { sv::shutdown(*srv); });
  cl::Options o;
  const auto reports = counted_reports(o);
  auto c = client(tr, o);
  tr->fail_next<in::Send>(Fault::stall, 1, "fake-client");
  auto call = std::async(std::launch::async, [&] { return cl::rpc(*c, "svc", 60, "held"); });
  const auto unblock = q4::defer([&] { tr->release(); });
  ASSERT_TRUE(wait_until([&] { return tr->count<in::Send>("fake-client") == 1 && tr->pending_timers() == 1; }));
  tr->fire_timers();
  const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the call waits inside the exchange";
  tr->release();
  const auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message_switch{err::Timeout{}});
  EXPECT_TRUE(wait_until([&] { return *reports == 1 && tr->contents("fake-client").empty(); }));
  const auto next = cl::rpc(*c, "svc", 60, "next");
  ASSERT_TRUE(next) << cl::pp_error(next.error());
  EXPECT_EQ(*next, "echo:next");
}

// A call whose own Send is accepted with an answer saying that the request
// connection closes fails at once, as the calls waiting then do: its reply
// queue went with the connection. Its reply, when one comes, is reported and
// acknowledged.
TEST(GenericClientOnFake, ACallWhoseSendClosesTheRequestConnectionFailsAtOnce) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "timed" : "untimed");
    auto tr = std::make_shared<Fake_transport>();
    cl::Options o;
    const auto reports = counted_reports(o);
    auto c = client(tr, o);
    tr->fail_next<in::Send>(Fault::closes, 1, "fake-client");
    auto call = std::async(std::launch::async, [&] {
      return cl::rpc(*c, "manual", timed ? std::optional<std::int64_t>(60) : std::nullopt, "ping");
    });
    // A call left waiting ends: a timed one by its timer, an untimed one by
    // the loss of the connections.
    const auto unblock = q4::defer([&] {
      tr->fire_timers();
      tr->close_links();
    });
    const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the call waits on a dropped reply queue";
    if (!returned) {
      tr->fire_timers();
      tr->close_links();
    }
    const auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Message_switch{err::Failed_to_read_response{}});
    EXPECT_EQ(tr->pending_timers(), 0);
    ASSERT_EQ(tr->contents("manual").size(), 1u);
    // The next exchange makes the reply queue again; the late reply finds no waiter.
    ASSERT_TRUE(cl::list(*c, ""));
    ASSERT_TRUE(tr->send("fake-client", {"late", proto::message::Response{tr->contents("manual")[0].first}}));
    EXPECT_TRUE(wait_until([&] { return *reports == 1 && tr->contents("fake-client").empty(); }));
  }
}

TEST(GenericClientOnFake, ARefusedReconnectionIsTriedAgainWhenThePollNeverEnds) {
  auto tr = std::make_shared<Fake_transport>();
  auto srv = echo_server(tr, "svc");
  cl::Options o;
  o.poll_never_ends = true;
  auto c = client(tr, o);
  ASSERT_TRUE(wait_until([&] { return tr->count<in::Transfer>("fake-client") == 1; }));
  const int logins = tr->count<in::Login>();
  tr->fail_next<in::Login>(Fault::refuse, 2, "fake-client");
  // The first connect of the reconnection goes through, the second raises.
  tr->fail_connect(1);
  tr->fail_next<in::Transfer>(Fault::cut, 1, "fake-client");
  ASSERT_TRUE(cl::rpc(*c, "svc", std::nullopt, "kick"));
  // A refused login, a connect that raises, another refused login, then a
  // good one on the fresh event connection.
  ASSERT_TRUE(wait_until([&] { return tr->count<in::Login>() == logins + 3; }));
  auto r = cl::rpc(*c, "svc", std::nullopt, "back");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:back");
  sv::shutdown(*srv);
}

// The first fill of a result cell wins: a timer that fires between a reply's
// fill and the caller's read does not take the reply away.
TEST(ResultCell, TheFirstFillWins) {
  using reply = q4::message_switch_core::Rpc_result<std::string>;
  mk::detail::cell<reply> cell;
  EXPECT_TRUE(cell.fill(std::string("the reply")));
  EXPECT_FALSE(cell.fill(tl::unexpected(Message_switch{err::Timeout{}})));
  EXPECT_EQ(cell.read(), reply(std::string("the reply")));
}

TEST(GenericClientOnFake, DisconnectClosesBothConnectionsAndThePollReconnects) {
  Pair p;
  ASSERT_TRUE(cl::rpc(*p.c, "svc", std::nullopt, "one"));
  const int opened = p.tr->opened();
  cl::disconnect(*p.c);
  EXPECT_EQ(p.tr->disconnected(), 2);
  ASSERT_TRUE(wait_until([&] { return p.tr->opened() == opened + 2; }));
  auto r = cl::rpc(*p.c, "svc", std::nullopt, "two");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "echo:two");
}


void expect_poll_ended(Call& call, const char* which) {
  SCOPED_TRACE(which);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call waits";
  const auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cl::poll_ended_error()) << cl::pp_error(r.error());
}

// Once the poll has ended (here the switch refuses its reconnection) no reply
// can reach a call: the calls waiting for one fail at once, timed or not, a
// call inside its Send once that exchange ends, and a later call at once,
// posting nothing. Administrative commands go on.
TEST(GenericClientOnFake, CallsFailOnceThePollHasEnded) {
  Pair p;
  ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Transfer>("fake-client") == 1; }));
  std::vector<Call> calls;
  const auto unblock = q4::defer([&] {
    // Calls left waiting end: timed ones by their timers, the others with the request connection.
    p.tr->release();
    p.tr->fire_timers();
    p.tr->fail_next<in::List>(Fault::read_error, 1, "fake-client");
    (void)cl::list(*p.c, "");
  });
  const auto call = [&](std::optional<std::int64_t> timeout, const char* body) {
    calls.push_back(
        std::async(std::launch::async, [&c = *p.c, timeout, body] { return cl::rpc(c, "manual", timeout, body); }));
  };
  call(std::nullopt, "untimed");
  call(60, "timed");
  ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 2; }));
  p.tr->fail_next<in::Send>(Fault::stall, 1, "fake-client");
  call(std::nullopt, "sending");
  ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 3; }));

  p.tr->fail_next<in::Transfer>(Fault::cut, 1, "fake-client");
  p.tr->fail_next<in::Login>(Fault::refuse, 1, "fake-client");
  p.tr->expire_transfers();
  expect_poll_ended(calls[0], "untimed, waiting");
  expect_poll_ended(calls[1], "timed, waiting");
  p.tr->release();
  expect_poll_ended(calls[2], "inside its Send");

  const int sends = p.tr->count<in::Send>("fake-client");
  call(std::nullopt, "later");
  call(60, "later, timed");
  expect_poll_ended(calls[3], "later");
  expect_poll_ended(calls[4], "later, timed");
  EXPECT_EQ(p.tr->count<in::Send>("fake-client"), sends);
  EXPECT_EQ(p.tr->pending_timers(), 0);
  EXPECT_TRUE(cl::list(*p.c, ""));
}

// A reply that reached the poll before its Send was answered is its call's,
// also when the poll ends before that answer comes: the call takes it once
// its Send is answered, while a call that waits for the request lock meanwhile
// fails at once.
TEST(GenericClientOnFake, AReplyThatCameBeforeItsSendWasAnsweredIsTakenThoughThePollEnds) {
  for (const std::optional<std::int64_t> timeout : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{60}}) {
    SCOPED_TRACE(timeout ? "timed" : "untimed");
    Early_reply e;
    ASSERT_TRUE(e.start(timeout));
    ASSERT_TRUE(wait_until([&] { return e.tr->count<in::Transfer>("fake-client") == 2; }));
    auto waiting = std::async(std::launch::async, [&] { return cl::rpc(*e.c, "svc", timeout, "waiting"); });
    e.tr->fail_next<in::Transfer>(Fault::cut, 1, "fake-client");
    e.tr->fail_next<in::Login>(Fault::refuse, 1, "fake-client");
    e.tr->expire_transfers();
    expect_poll_ended(waiting, "waiting for the request lock");
    EXPECT_NE(e.call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    e.tr->release();
    e.expect_reply();
  }
}

// A call that waits for the switch to log in a fresh request connection when
// the poll ends (here its reconnection's connect raises) stops waiting.
TEST(GenericClientOnFake, ACallWaitingForTheSwitchFailsOnceThePollHasEnded) {
  Pair p;
  ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Transfer>("fake-client") == 1; }));
  p.tr->fail_next<in::List>(Fault::read_error, 1, "fake-client");
  ASSERT_FALSE(cl::list(*p.c, ""));
  const int attempts = p.tr->attempts();
  p.tr->hold_connects(true);
  auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", std::nullopt, "held"); });
  const auto unblock = q4::defer([&] {
    // A call left waiting posts, then ends with the request connection.
    p.tr->hold_connects(false);
    if (!call.valid() || !wait_until([&] { return p.tr->contents("manual").size() == 1; })) return;
    p.tr->fail_next<in::List>(Fault::read_error, 1, "fake-client");
    (void)cl::list(*p.c, "");
  });
  ASSERT_TRUE(wait_until([&] { return p.tr->attempts() == attempts + 1; }));
  p.tr->fail_connect();
  p.tr->fail_next<in::Transfer>(Fault::cut, 1, "fake-client");
  p.tr->expire_transfers();
  expect_poll_ended(call, "waiting in connect");
  EXPECT_TRUE(p.tr->contents("manual").empty());
}

// A reply is its call's once the Transfer answer that brings it has been
// read: when another caller's exchange retires the request connection while
// the poll hands that answer's replies out (here while it reports the reply
// before it, which no call waits for), the call gets its reply; a call whose
// reply is not in the answer fails once the answer has been handed out.
TEST(GenericClientOnFake, ARetirementWhileAnAnswerIsHandedOutLeavesItsRepliesToTheirCalls) {
  auto tr = std::make_shared<Fake_transport>();
  auto reporting = std::make_shared<std::promise<void>>();
  auto go = std::make_shared<std::promise<void>>();
  cl::Options o;
  o.no_wakener = [reporting, gone = go->get_future().share(), first = std::make_shared<std::atomic<bool>>(true)](
                     const proto::message_id&, const proto::message_id&, const std::vector<proto::message_id>&) {
    if (!first->exchange(false)) return;
    reporting->set_value();
    gone.wait_for(std::chrono::seconds(30));
  };
  auto c = client(tr, o);
  ASSERT_TRUE(wait_until([&] { return tr->count<in::Transfer>("fake-client") == 1; }));
  auto a = std::async(std::launch::async, [&] { return cl::rpc(*c, "manual", 60, "a"); });
  auto b = std::async(std::launch::async, [&] { return cl::rpc(*c, "manual", 60, "b"); });
  const auto unblock = q4::defer([&] {
    tr->hold_connects(false);
    try {
      go->set_value();
    } catch (const std::future_error&) {
      // Set already.
    }
    tr->fire_timers();
  });
  ASSERT_TRUE(wait_until([&] { return tr->contents("manual").size() == 2; }));
  proto::message_id asked_a;
  for (const auto& [id, m] : tr->contents("manual"))
    if (m.payload == "a") asked_a = id;

  // Both replies come in one answer: the poll's reconnection waits in connect while they are sent.
  const int attempts = tr->attempts();
  tr->hold_connects(true);
  tr->fail_next<in::Transfer>(Fault::cut, 1, "fake-client");
  tr->expire_transfers();
  ASSERT_TRUE(wait_until([&] { return tr->attempts() == attempts + 1; }));
  ASSERT_TRUE(tr->send("fake-client", {"stray", proto::message::Response{{"nobody", 1}}}));
  ASSERT_TRUE(tr->send("fake-client", {"pong", proto::message::Response{asked_a}}));
  tr->hold_connects(false);

  ASSERT_EQ(reporting->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  tr->fail_next<in::List>(Fault::read_error, 1, "fake-client");
  EXPECT_FALSE(cl::list(*c, ""));
  go->set_value();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto ra = a.get();
  ASSERT_TRUE(ra) << cl::pp_error(ra.error());
  EXPECT_EQ(*ra, "pong");
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto rb = b.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error(), Message_switch{err::Failed_to_read_response{}});
}

// A command with a timeout of its own is bounded by that timeout plus the
// exchange deadline: a trace that the switch holds past the deadline, within
// its timeout, keeps the request connection, and a call waiting meanwhile
// gets its reply.
TEST(GenericClientOnFake, ATraceHeldPastTheExchangeDeadlineWithinItsTimeoutKeepsTheRequestConnection) {
  Pair p;
  p.tr->set_exchange_deadline(0.2);
  auto call = std::async(std::launch::async, [&] { return cl::rpc(*p.c, "manual", 60, "waiting"); });
  const auto unblock = q4::defer([&] {
    p.tr->release();
    p.tr->fire_timers();
  });
  ASSERT_TRUE(wait_until([&] { return p.tr->contents("manual").size() == 1; }));
  const int opened = p.tr->opened();
  p.tr->fail_next<in::Trace>(Fault::stall, 1, "fake-client");
  auto traced = std::async(std::launch::async, [&] { return cl::trace(*p.c, 0, 30.0); });
  ASSERT_TRUE(wait_until([&] { return p.tr->count<in::Trace>("fake-client") == 1; }));
  // The watchdog fires in deadline order: once a deadline armed after the
  // trace's has passed, so has the exchange deadline of the trace.
  auto passed = std::make_shared<std::atomic<bool>>(false);
  q4::message_switch_core::Deadline_guard later(0.2, [passed] { *passed = true; });
  ASSERT_TRUE(wait_until([&] { return passed->load(); }));
  EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the waiting call failed";
  ASSERT_TRUE(p.tr->send("fake-client", {"pong", proto::message::Response{p.tr->contents("manual")[0].first}}));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), "pong");
  p.tr->release();
  ASSERT_EQ(traced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto t = traced.get();
  ASSERT_TRUE(t) << cl::pp_error(t.error());
  EXPECT_EQ(p.tr->opened(), opened);
  EXPECT_EQ(p.tr->disconnected(), 0);
}

// An exchange whose deadline cannot be armed (no watchdog thread can be
// started) fails with the system's error before anything is written, and
// leaves its connection in step; the next exchange starts the watchdog.
// Run in a child of fork, whose watchdog is not started yet.
TEST(GenericExchange, AnExchangeWhoseDeadlineCannotBeArmedWritesNothingAndKeepsItsConnection) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto tr = std::make_shared<Fake_transport>();
    const auto c = tr->connect("sw", {});
    const in::t list = in::List{"", in::mode::All};
    {
      ThreadCreationFails no_threads;
      if (!no_threads.set()) ::_exit(3);
      After after = After::retire;
      const auto r = mk::detail::talk_within(c, list, 60, &after);
      if (r || !std::holds_alternative<err::Msg>(r.error()) ||
          std::get<err::Msg>(r.error()).text.find("EAGAIN") == std::string::npos) {
        ::_exit(1);
      }
      if (after != After::keep || !tr->commands().empty()) ::_exit(2);
    }
    After after = After::retire;
    const bool ok = mk::detail::talk_within(c, list, 60, &after) && after == After::keep;
    ::_exit(ok && tr->commands().size() == 1 ? 0 : 4);
  }
  EXPECT_EQ(reap_children({pid}, 30), 1);
}

}  // namespace
