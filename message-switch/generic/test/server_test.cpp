#include "message-switch/generic/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "message-switch/generic/client.h"
#include "message-switch/generic/test/fake_transport.h"
#include "testing/child.h"

namespace cl = q4::message_switch_core::make::client;
namespace sv = q4::message_switch_core::make::server;
namespace err = q4::message_switch_core::error;
namespace in = q4::message_switch_core::protocol::in;
using q4::message_switch_core::Message_switch;
using namespace q4::test;

namespace {

const std::string kServer = std::to_string(::getpid());

// Payloads seen by the processing function, in order.
struct Seen {
  std::mutex m;
  std::vector<std::string> payloads;
  void add(const std::string& p) {
    std::lock_guard g(m);
    payloads.push_back(p);
  }
  std::vector<std::string> all() {
    std::lock_guard g(m);
    return payloads;
  }
};

// A server on "svc" over a fake transport, answering "re:<payload>" or
// raising for "bad", and a caller that posts requests by hand.
class GenericServerOnFake : public ::testing::Test {
 protected:
  void listen() {
    auto s = sv::listen(tr, [seen = seen](const std::string& p) -> std::string {
      seen->add(p);
      if (p == "bad") q4::failwith("boom");
      return "re:" + p;
    }, "sw", "svc");
    ASSERT_TRUE(s) << sv::pp_error(s.error());
    srv = *s;
  }
  // Posts a request to "svc" with replies to "replies" and waits for the reply's payload.
  std::string call(const std::string& payload) {
    tr->create_queue("replies");
    const auto id = tr->post("svc", {payload, proto::message::Request{"replies"}});
    std::string out;
    EXPECT_TRUE(wait_until([&] {
      for (const auto& [rid, m] : tr->contents("replies")) {
        const auto* r = std::get_if<proto::message::Response>(&m.kind);
        if (r && r->id == id) {
          out = m.payload;
          return true;
        }
      }
      return false;
    }));
    return out;
  }
  void TearDown() override {
    if (srv) sv::shutdown(*srv);
  }

  std::shared_ptr<Fake_transport> tr = std::make_shared<Fake_transport>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<sv::t> srv;
};

TEST_F(GenericServerOnFake, AnswersRequestsInOrderAndAFailingOneWithItsError) {
  listen();
  const auto cmds = tr->commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "1 /login/" + kServer);
  EXPECT_EQ(cmds[1], "1 /persistent/svc");
  EXPECT_EQ(call("one"), "re:one");
  EXPECT_EQ(call("bad"), "Failure(\"boom\")");
  EXPECT_EQ(call("two"), "re:two");

  // A Response is handed over and acknowledged; nothing is sent back.
  const int sends = tr->count<in::Send>();
  tr->post("svc", {"answer", proto::message::Response{{"elsewhere", 7}}});
  ASSERT_TRUE(wait_until([&] { return seen->all().size() == 4 && tr->contents("svc").empty(); }));
  EXPECT_EQ(seen->all(), (std::vector<std::string>{"one", "bad", "two", "answer"}));
  EXPECT_EQ(tr->count<in::Send>(), sends);
  EXPECT_EQ(tr->opened(), 1);
}

TEST_F(GenericServerOnFake, WorksWithTheGenericClient) {
  listen();
  auto c = cl::connect(tr, "sw");
  ASSERT_TRUE(c);
  auto r = cl::rpc(**c, "svc", std::nullopt, "x");
  ASSERT_TRUE(r) << cl::pp_error(r.error());
  EXPECT_EQ(*r, "re:x");
}

// A failed listen closes its connection; an exception of the transport's
// connect passes through.
TEST_F(GenericServerOnFake, AFailedListenClosesItsConnection) {
  struct Case {
    const char* name;
    std::function<void(Fake_transport&)> fault;
    Message_switch error;
  };
  const std::vector<Case> cases = {
      {"login refused", [](Fake_transport& t) { t.fail_next<in::Login>(Fault::refuse); },
       Message_switch{err::Unsuccessful_response{}}},
      {"login cut", [](Fake_transport& t) { t.fail_next<in::Login>(Fault::cut); },
       Message_switch{err::Failed_to_read_response{}}},
      {"queue refused", [](Fake_transport& t) { t.fail_next<in::CreatePersistent>(Fault::refuse); },
       Message_switch{err::Unsuccessful_response{}}},
      {"queue unwritable", [](Fake_transport& t) { t.fail_next<in::CreatePersistent>(Fault::write_error); },
       Message_switch{err::Failed_to_read_response{}}},
      {"login closes the connection", [](Fake_transport& t) { t.fail_next<in::Login>(Fault::closes); },
       Message_switch{err::Failed_to_read_response{}}},
      {"queue made, the connection closes", [](Fake_transport& t) { t.fail_next<in::CreatePersistent>(Fault::closes); },
       Message_switch{err::Failed_to_read_response{}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = std::make_shared<Fake_transport>();
    k.fault(*t);
    auto s = sv::listen(t, [](const std::string& p) { return p; }, "sw", "svc");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), k.error);
    EXPECT_EQ(t->opened(), 1);
    EXPECT_EQ(t->disconnected(), 1);
  }
  tr->fail_connect();
  EXPECT_THROW(listen(), q4::Unix_error);
}

// An answer read whole after which the switch closes the connection retires
// it: the handling goes on over a fresh one, so the reply of a request that
// came with such a Transfer is sent, and a request whose reply came back so
// is still acknowledged.
TEST_F(GenericServerOnFake, AnAnswerThatClosesTheConnectionRetiresIt) {
  for (const bool on_transfer : {true, false}) {
    SCOPED_TRACE(on_transfer ? "Transfer" : "reply");
    tr = std::make_shared<Fake_transport>();
    listen();
    ASSERT_TRUE(wait_until([&] { return tr->count<in::Transfer>() == 1; }));
    if (on_transfer) {
      tr->fail_next<in::Transfer>(Fault::closes);
    } else {
      tr->fail_next<in::Send>(Fault::closes, 1, kServer);
    }
    EXPECT_EQ(call("one"), "re:one");
    EXPECT_TRUE(wait_until([&] { return tr->contents("svc").empty(); }));
    EXPECT_EQ(call("two"), "re:two");
    EXPECT_EQ(tr->count<in::Login>(), 2);
    sv::shutdown(*srv);
    srv.reset();
  }
}

// A carried-out request's acknowledgement is sent until it goes through, on
// a fresh connection after one left out of step, so that a switch restarted
// with its state does not hand the request over again; three refusals read
// whole give it up. A login answered with "connection: close" is tried again
// on another connection.
TEST_F(GenericServerOnFake, AFailedAcknowledgementIsSentAgain) {
  struct Case {
    const char* name;
    std::function<void(Fake_transport&)> fault;
    bool acknowledged;
    int logins;
  };
  const std::vector<Case> cases = {
      {"unreadable", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::read_error, 1, kServer); }, true, 2},
      {"cut twice", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::cut, 2, kServer); }, true, 3},
      {"cut, then the login closes",
       [](Fake_transport& t) {
         t.fail_next<in::Ack>(Fault::cut, 1, kServer);
         t.fail_next<in::Login>(Fault::closes, 1, kServer);
       },
       true, 3},
      {"refused twice", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::refuse, 2, kServer); }, true, 1},
      {"refused three times", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::refuse, 3, kServer); }, false, 1},
      {"done, the connection closes", [](Fake_transport& t) { t.fail_next<in::Ack>(Fault::closes, 1, kServer); }, true,
       2},
      {"done, its answer held past the exchange deadline",
       [](Fake_transport& t) {
         t.set_exchange_deadline(0.2);
         t.fail_next<in::Ack>(Fault::stall, 1, kServer);
       },
       true, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tr = std::make_shared<Fake_transport>();
    listen();
    k.fault(*tr);
    EXPECT_EQ(call("one"), "re:one");
    EXPECT_EQ(call("two"), "re:two");
    ASSERT_TRUE(wait_until([&] { return tr->contents("svc").size() == (k.acknowledged ? 0u : 1u); }));
    EXPECT_EQ(seen->all().size(), 2u);
    EXPECT_EQ(tr->count<in::Login>(), k.logins);
    sv::shutdown(*srv);
    srv.reset();
    seen = std::make_shared<Seen>();
  }
}

// A failed Transfer closes the connection and the poll goes on over a fresh,
// logged-in one; a login cut short is tried again after the pause. After an
// error answer read whole the poll goes on over the same connection.
TEST_F(GenericServerOnFake, AFailedTransferReconnectsAndClosesTheReplacedConnection) {
  for (Fault f : {Fault::cut, Fault::read_error, Fault::not_logged_in, Fault::write_error, Fault::refuse}) {
    SCOPED_TRACE(static_cast<int>(f));
    const bool kept = f == Fault::refuse;
    tr = std::make_shared<Fake_transport>();
    listen();
    // The first Transfer waits; it brings "one", and the next fails.
    ASSERT_TRUE(wait_until([&] { return tr->count<in::Transfer>() == 1; }));
    tr->fail_next<in::Transfer>(f);
    if (!kept) tr->fail_next<in::Login>(Fault::cut);
    EXPECT_EQ(call("one"), "re:one");
    EXPECT_EQ(call("two"), "re:two");
    EXPECT_EQ(tr->count<in::Login>(), kept ? 1 : 3);
    EXPECT_EQ(tr->opened(), kept ? 1 : 3);
    EXPECT_EQ(tr->disconnected(), kept ? 0 : 2);
    EXPECT_GE(tr->count<in::Transfer>(), 3);
    ASSERT_TRUE(wait_until([&] { return tr->live() == 1; }));
    sv::shutdown(*srv);
    srv.reset();
  }
}

// The switch drops the connection and the reconnection is refused, or its
// connect raises: the poll ends, and shutdown returns at once.
TEST_F(GenericServerOnFake, ARefusedReconnectionEndsThePoll) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise);
    tr = std::make_shared<Fake_transport>();
    listen();
    ASSERT_TRUE(wait_until([&] { return tr->count<in::Transfer>() == 1; }));
    if (raise) {
      tr->fail_connect();
    } else {
      tr->fail_next<in::Login>(Fault::refuse);
    }
    tr->close_links();
    ASSERT_TRUE(wait_until([&] { return tr->attempts() == 2 && tr->count<in::Login>() == (raise ? 1 : 2); }));
    auto done = std::async(std::launch::async, [&] { sv::shutdown(*srv); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(tr->attempts(), 2);
    EXPECT_EQ(tr->count<in::Login>(), raise ? 1 : 2);
    srv.reset();
  }
}

TEST_F(GenericServerOnFake, ShutdownAbandonsTheTransferAndClosesTheConnection) {
  listen();
  EXPECT_EQ(call("one"), "re:one");
  ASSERT_TRUE(wait_until([&] { return tr->count<in::Transfer>() == 2; }));
  sv::shutdown(*srv);
  EXPECT_EQ(tr->disconnected(), 1);
  ASSERT_TRUE(wait_until([&] { return tr->live() == 0; }));
  sv::shutdown(*srv);
  srv.reset();
}

// With the switch down, the poll waits in the transport's connect; shutdown
// ends that wait.
TEST_F(GenericServerOnFake, ShutdownReturnsWhileReconnectingToAnAbsentSwitch) {
  listen();
  tr->set_down(true);
  ASSERT_TRUE(wait_until([&] { return tr->attempts() == 2; }));
  auto done = std::async(std::launch::async, [&] { sv::shutdown(*srv); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(tr->opened(), 1);
  srv.reset();
}

}  // namespace
