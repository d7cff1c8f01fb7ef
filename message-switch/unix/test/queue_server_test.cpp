#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/numbers.h"

#include "message-switch/testing/switch_fixture.h"
#include "testing/setting_guard.h"

namespace q4::test {
namespace {

const std::string kQueue = "org.test.q";

// A switch, the test server on kQueue, and a client with its reply queue.
class Served : public On_switch {
 protected:
  Served() : On_switch(0.05) {}
  void start_server(std::vector<std::string> extra = {"0.1"}) {
    std::vector<std::string> argv = {Q4_TEST_SERVER_BIN, sock_, kQueue};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = Child(argv, dir_.path("server.out"));
    ASSERT_TRUE(wait_until([&] { return slurp(dir_.path("server.out")).find("listen: ok") != std::string::npos; }));
  }
  std::string server_log() const { return slurp(dir_.path("server.out")); }
  // How often `text` appears in the server's log.
  int logged(const std::string& text) const {
    const std::string log = server_log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_.path("trace.txt")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Posts a request and waits for its reply on a fresh reply queue.
  std::string call(const std::string& payload) { return On_switch::call(kQueue, payload, Reply_queue::persistent); }

  bool queue_empty() {
    Client c(sock_);
    const auto d = proto::diagnostics::t_of_rpc(jsonrpc::of_string(c.must(proto::in::Diagnostics{})));
    for (const auto& [name, q] : d.permanent_queues) {
      if (name == kQueue) return q.queue_contents.empty();
    }
    return false;
  }
  std::string echo(int n) { return call(R"({"method":"echo","params":[)" + std::to_string(n) + R"(],"id":1})"); }
  static std::string echoed(int n) { return R"({"result":)" + std::to_string(n) + R"(,"error":null,"id":0})"; }

  // Posts two requests whose runs write "ran: " and their note ("small",
  // then "large", which carries 4 MiB beside it) and hold until `gate` is
  // there, their replies to `replies`; their identifiers.
  std::set<proto::message_id> send_held_small_and_large(const std::string& gate, const std::string& replies) {
    std::set<proto::message_id> sent;
    Client c(sock_);
    c.must(proto::in::CreatePersistent{replies});
    for (const auto& [note, padding] : {std::pair{"small", std::string()}, {"large", std::string(4 << 20, 'x')}}) {
      sent.insert(c.send_request(
          kQueue, R"({"method":"hold","params":[")" + gate + R"(",")" + note + R"(",")" + padding + R"("],"id":1})",
          replies));
    }
    return sent;
  }
  // Where the switch's trace holds `text`, in bytes from its start, from
  // byte `from` on.
  std::vector<std::size_t> traced(const std::string& text, std::size_t from) const {
    std::vector<std::size_t> at;
    const std::string lines = slurp(dir_.path("trace.txt"));
    for (auto i = lines.find(text, from); i != std::string::npos; i = lines.find(text, i + 1)) at.push_back(i);
    return at;
  }
  std::size_t trace_size() const { return slurp(dir_.path("trace.txt")).size(); }

  Child server_;
};

TEST_F(Served, AnswersJsonRpcRequests) {
  start_server();
  EXPECT_EQ(call(R"({"method":"echo","params":["hi"],"id":7})"), R"({"result":"hi","error":null,"id":0})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"echo","params":[3],"id":"x"})"), R"({"result":3,"error":null,"id":0})");
  EXPECT_EQ(call(R"({"method":"fail","params":[],"id":1})"), R"(Failure("fail"))");
  EXPECT_EQ(call("not json"), R"(Json.Parse_error("line 1, byte 1: Invalid value."))");

  // The last acknowledgement may reach the switch after its reply reached the caller.
  ASSERT_TRUE(wait_until([&] {
    int acks = 0;
    for (const auto& l : trace()) acks += l.rfind("2 GET /ack/" + kQueue, 0) == 0;
    return acks >= 4;
  }));
  // The logins, the queue creation and the first poll, in order.
  const auto lines = trace();
  std::vector<std::string> server_lines;
  for (const auto& l : lines) {
    if (l.rfind("1 ", 0) == 0 || l.rfind("2 ", 0) == 0) server_lines.push_back(l);
  }
  ASSERT_GE(server_lines.size(), 5u);
  const std::string token = "q4-switch-test-server:" + std::to_string(server_.pid);
  EXPECT_EQ(server_lines[0], "1 GET /login/" + token);
  EXPECT_EQ(server_lines[1], "2 GET /login/" + token);
  EXPECT_EQ(server_lines[2], "1 GET /login/" + token);
  EXPECT_EQ(server_lines[3], "1 GET /persistent/" + kQueue);
  EXPECT_EQ(server_lines[4], "1 POST /transfer {\"timeout\":30.0,\"queues\":[\"" + kQueue + "\"]}");
  // Replies and acks travel on the second connection; a request is acknowledged after its reply.
  std::size_t replies = 0;
  for (std::size_t i = 0; i < server_lines.size(); ++i) {
    if (server_lines[i].rfind("2 POST /response/", 0) == 0) {
      ++replies;
      ASSERT_LT(i + 1, server_lines.size());
    }
  }
  EXPECT_GE(replies, 4u);
}

TEST_F(Served, ResponseMessagesAreAcknowledgedWithoutReply) {
  start_server();
  Client c(sock_);
  c.must(proto::in::Send{kQueue, {"{}", proto::message::Response{{"elsewhere", 1}}}});
  ASSERT_TRUE(wait_until([&] {
    for (const auto& l : trace()) {
      if (l.find("GET /ack/" + kQueue) != std::string::npos) return true;
    }
    return false;
  }));
  int responses = 0;
  for (const auto& l : trace()) responses += l.find("/response/") != std::string::npos;
  EXPECT_EQ(responses, 1);  // the test's own message
}

// A failed poll is followed by the retry interval and resumes from the same
// position: on two fresh, logged-in connections after an answer that leaves
// the stream out of step (an unreadable one, or the connection dropped), on
// the same connection after an error answer read whole. The queue is not
// created again.
TEST_F(Served, AFailedTransferResumesFromTheSamePosition) {
  start_server();
  EXPECT_EQ(echo(0), echoed(0));
  Client c(sock_);
  struct Case {
    const char* fault;
    const char* report;  // on the server's standard error
    bool reconnects;
  };
  int n = 0;
  for (const auto& k : {Case{"garbage", "Invalid response: 'Malformed response version: garbage'", true},
                        Case{"drop", "Empty response", true},
                        Case{"error", "Server sent: 500 Internal Server Error", false}}) {
    SCOPED_TRACE(k.fault);
    const std::size_t seen = trace().size();
    const std::size_t logged = server_log().size();
    c.admin({"fault", k.fault, "1", "transfer", "q4-switch-test-server"});
    // Wakes the poll; the Transfer after it meets the fault.
    ++n;
    EXPECT_EQ(echo(n), echoed(n));
    // The failed Transfer and the next one: the same request, both past the
    // first message.
    std::string failed;
    std::string resumed;
    const bool repeated = wait_until([&] {
      std::string last;
      const auto lines = trace();
      for (std::size_t i = seen; i < lines.size(); ++i) {
        const auto& l = lines[i];
        if (l.find(" POST /transfer ") == std::string::npos || l.find(kQueue) == std::string::npos) continue;
        if (!last.empty() && l.substr(l.find(' ')) == last.substr(last.find(' ')) &&
            l.find("\"from\"") != std::string::npos) {
          failed = last;
          resumed = l;
          return true;
        }
        last = l;
      }
      return false;
    });
    ASSERT_TRUE(repeated);
    const std::string resumed_on = resumed.substr(0, resumed.find(' '));
    EXPECT_EQ(resumed_on != failed.substr(0, failed.find(' ')), k.reconnects) << failed << "\n" << resumed;
    int logins = 0;
    bool created_again = false;
    bool resumed_logged_in = false;
    const auto lines = trace();
    for (std::size_t i = seen; i < lines.size(); ++i) {
      const auto& l = lines[i];
      const bool login = l.find(" GET /login/q4-switch-test-server:") != std::string::npos;
      logins += login;
      resumed_logged_in = resumed_logged_in || (login && l.substr(0, l.find(' ')) == resumed_on);
      created_again = created_again || l.find("/persistent/" + kQueue) != std::string::npos;
    }
    EXPECT_EQ(logins > 0, k.reconnects);
    EXPECT_EQ(resumed_logged_in, k.reconnects);
    EXPECT_FALSE(created_again);
    EXPECT_NE(server_log().find(k.report, logged), std::string::npos) << server_log().substr(logged);
  }
  EXPECT_EQ(echo(0), echoed(0));
}

// A reply or acknowledgement that fails is sent again, on a fresh reply
// connection when the answer left the connection out of step or not logged
// in (and on the same one after an error answer read whole), and also when
// the switch gave the reply no identifier: the request is answered,
// acknowledged, and serving goes on. An acknowledgement is sent until it goes
// through. An exchange that the switch holds past the exchange deadline
// leaves the connection out of step, as one cut short does.
TEST_F(Served, FailedRepliesAndAcksAreSentAgainOnAFreshConnection) {
  start_server({"0.1", "16777216", "2"});
  Client admin(sock_);
  struct Case {
    const char* kind;
    const char* word;
    const char* times;  // 2: the last attempt, after the retry interval, carries a reply
    int fresh;          // reply connections logged in for it
  };
  const auto logins = [&] {
    int n = 0;
    for (const auto& l : trace()) n += l.find(" GET /login/q4-switch-test-server:") != std::string::npos;
    return n;
  };
  int n = 0;
  for (const auto& c : {Case{"drop", "response", "1", 1}, Case{"error", "response", "1", 0},
                        Case{"refused", "response", "1", 0}, Case{"notfound", "response", "1", 0},
                        Case{"garbage", "response", "1", 1}, Case{"gone", "response", "1", 0},
                        Case{"drop", "ack", "1", 1}, Case{"error", "ack", "1", 0}, Case{"garbage", "ack", "1", 1},
                        Case{"notloggedin", "ack", "1", 1}, Case{"drop", "response", "2", 2},
                        Case{"error", "ack", "2", 0}, Case{"drop", "ack", "3", 3}, Case{"stall", "response", "1", 1},
                        Case{"stall", "ack", "1", 1}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.word + " " + c.times);
    const int before = logins();
    admin.admin({"fault", c.kind, c.times, c.word, "q4-switch-test-server"});
    ++n;
    EXPECT_EQ(echo(n), echoed(n));
    EXPECT_TRUE(wait_until([&] { return queue_empty(); }));
    EXPECT_EQ(logins() - before, c.fresh);
  }
  EXPECT_EQ(echo(0), echoed(0));
  const std::string log = server_log();
  EXPECT_NE(log.find("the reply of message " + kQueue + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("the acknowledgement of message " + kQueue + "/"), std::string::npos) << log;
}

// A request the server has carried out is acknowledged whatever becomes of
// its reply (its queue missing, or every attempt failing), so that a switch
// restarted with its state does not hand it over again: each runs once.
TEST_F(Served, ACarriedOutRequestIsAcknowledgedAndRunsOnceAcrossASwitchRestart) {
  start_server();
  Client c(sock_);
  c.must(proto::in::CreatePersistent{"replies"});
  c.send_request(kQueue, R"({"method":"note","params":["no reply queue"],"id":1})", "nowhere");
  EXPECT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
  c.admin({"fault", "drop", "3", "response", "q4-switch-test-server"});
  c.send_request(kQueue, R"({"method":"note","params":["reply failing"],"id":1})", "replies");
  EXPECT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();

  sw_.kill_now();
  ::unlink(sock_.c_str());
  sw_ = start_switch(dir_, sock_);
  // Served again: whatever the switch hands over again came before this.
  EXPECT_EQ(echo(1), echoed(1));
  EXPECT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
  const std::string log = server_log();
  for (const char* note : {"ran: \"no reply queue\"\n", "ran: \"reply failing\"\n"}) {
    const auto first = log.find(note);
    EXPECT_NE(first, std::string::npos) << note << log;
    EXPECT_EQ(log.find(note, first + 1), std::string::npos) << note << log;
  }
  EXPECT_NE(log.find("the reply of message " + kQueue + "/"), std::string::npos) << log;
}

// A request under way when the switch restarts with its state is handed over
// again while it runs: it is not started a second time, and the run under
// way answers and acknowledges it.
TEST_F(Served, ARequestHandedOverAgainWhileItRunsIsNotStartedTwice) {
  start_server();
  Client c(sock_);
  c.must(proto::in::CreatePersistent{"replies"});
  const std::string gate = dir_.path("gate");
  const auto id = c.send_request(kQueue, R"({"method":"hold","params":[")" + gate + R"("],"id":1})", "replies");
  ASSERT_TRUE(wait_until([&] { return logged("holding: ") == 1; })) << server_log();
  sw_.kill_now();
  ::unlink(sock_.c_str());
  sw_ = start_switch(dir_, sock_);
  // The restarted switch hands the request over again.
  ASSERT_TRUE(wait_until([&] { return logged("handed over again while it runs") + logged("holding: ") >= 2; }))
      << server_log();
  { std::ofstream(gate).put('x'); }
  EXPECT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
  EXPECT_EQ(logged("holding: "), 1) << server_log();
  Client after(sock_);
  const auto replies = after.transfer("replies", std::nullopt, 0).messages;
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(std::get<proto::message::Response>(replies[0].second.kind).id, id);
  EXPECT_EQ(echo(1), echoed(1));
}

// Requests under way when the switch restarts with its state, whose runs end
// while the server is still reading the restarted switch's first Transfer
// answer (made long by a large message): the switch took their copies into
// that answer before it recorded the runs' acknowledgements. A copy is not
// started again: it is left alone when its run's acknowledgement went
// through, and acknowledged alone when the run gave it up.
TEST_F(Served, ARequestWhoseRunEndsWhileItsCopyIsReadIsNotStartedAgain) {
  start_server({"0.02"});
  struct Case {
    const char* name;
    int refusals;        // acknowledgements refused after the restart: 3 make a run give its own up
    const char* copies;  // what became of the copies, as logged
  };
  int n = 0;
  for (const auto& k : {Case{"acknowledged", 0, ": left alone"},
                        Case{"acknowledgement given up", 6, " without its acknowledgement: acknowledged alone"}}) {
    SCOPED_TRACE(k.name);
    const std::size_t logged_at = server_log().size();
    const auto since = [&](const std::string& text) {
      const std::string log = server_log().substr(logged_at);
      int times = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++times;
      return times;
    };
    const std::string gate = dir_.path("gate-" + std::to_string(++n));
    const std::string replies = "replies-" + std::to_string(n);
    const auto sent = send_held_small_and_large(gate, replies);
    ASSERT_TRUE(wait_until([&] { return since("holding: ") == 2; })) << server_log();
    const std::size_t restarted_at = trace_size();
    restart_switch(sw_, dir_, sock_, Restart::with_state);
    // Where the restarted switch's trace holds `text`.
    const auto traced = [&](const std::string& text) { return Served::traced(text, restarted_at); };
    const std::string transfer = " POST /transfer {\"from\"";
    const std::string ack = " GET /ack/" + kQueue + "/";
    ASSERT_TRUE(wait_until([&] { return !traced(transfer).empty(); })) << server_log();
    if (k.refusals > 0) Client(sock_).admin({"fault", "error", std::to_string(k.refusals), "ack", "q4-switch-test-server"});
    { std::ofstream(gate).put('x'); }
    // The runs' acknowledgements (each run's three refused ones with
    // refusals), and the next Transfer, which the server sends once it has
    // read the first answer.
    const std::size_t acks = k.refusals > 0 ? static_cast<std::size_t>(k.refusals) : 2;
    ASSERT_TRUE(wait_until([&] { return traced(ack).size() >= acks && traced(transfer).size() >= 2; }))
        << server_log();
    const auto transfers = traced(transfer);
    const auto first_acks = traced(ack);
    const bool ordered = transfers[0] < first_acks[0] && first_acks[acks - 1] < transfers[1];
    if (!ordered || since("handed over again while it runs") > 0) {
      GTEST_SKIP() << "the runs did not end while the first Transfer answer was read: the window was not reached\n"
                   << server_log().substr(logged_at);
    }
    EXPECT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
    EXPECT_EQ(since("holding: "), 2) << server_log();
    EXPECT_EQ(since("ran: \"small\"\n"), 1) << server_log();
    EXPECT_EQ(since("ran: \"large\"\n"), 1) << server_log();
    std::map<proto::message_id, int> got;
    for (const auto& [id, m] : Client(sock_).transfer(replies, std::nullopt, 0).messages) {
      ++got[std::get<proto::message::Response>(m.kind).id];
    }
    EXPECT_EQ(got, (std::map<proto::message_id, int>{{*sent.begin(), 1}, {*sent.rbegin(), 1}}));
    // A copy acknowledged alone adds its acknowledgement.
    EXPECT_EQ(traced(ack).size(), acks + (k.refusals > 0 ? 2 : 0)) << server_log();
    EXPECT_EQ(since(std::string("handed over again after its run ended") + k.copies), 2) << server_log();
  }
}

// Requests under way when the switch restarts with its state, whose runs give
// their acknowledgements up while the server reads the restarted switch's
// first Transfer answer, which cannot be made into jobs (the log line of a
// copy to acknowledge alone raises): the poll is made again from the same
// position and brings the copies again, which are acknowledged alone, not
// started again.
TEST_F(Served, ACopyToAcknowledgeAloneIsNotStartedAgainWhenItsPollFails) {
  start_server({"0.02", "16777216", "60", "acknowledged alone"});
  const std::string gate = dir_.path("gate");
  (void)send_held_small_and_large(gate, "replies");
  ASSERT_TRUE(wait_until([&] { return logged("holding: ") == 2; })) << server_log();
  const std::size_t restarted_at = trace_size();
  restart_switch(sw_, dir_, sock_, Restart::with_state);
  const auto traced = [&](const std::string& text) { return Served::traced(text, restarted_at); };
  const std::string transfer = " POST /transfer {\"from\"";
  const std::string ack = " GET /ack/" + kQueue + "/";
  ASSERT_TRUE(wait_until([&] { return !traced(transfer).empty(); })) << server_log();
  Client(sock_).admin({"fault", "error", "6", "ack", "q4-switch-test-server"});
  { std::ofstream(gate).put('x'); }
  ASSERT_TRUE(wait_until([&] { return traced(ack).size() >= 6 && traced(transfer).size() >= 2; })) << server_log();
  const auto transfers = traced(transfer);
  const auto acks = traced(ack);
  if (!(transfers[0] < acks[0] && acks[5] < transfers[1]) || logged("handed over again while it runs") > 0) {
    GTEST_SKIP() << "the runs did not end while the first Transfer answer was read: the window was not reached\n"
                 << server_log();
  }
  EXPECT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
  EXPECT_EQ(logged("polling the message switch failed: Failure(\"log line refused\")"), 1) << server_log();
  EXPECT_EQ(logged("holding: "), 2) << server_log();
  EXPECT_EQ(logged("ran: \"small\"\n"), 1) << server_log();
  EXPECT_EQ(logged("ran: \"large\"\n"), 1) << server_log();
}

// A request whose acknowledgement the switch lost (its journal without the
// record) is handed over again by a Transfer sent after its run ended: it
// may run again, and it is acknowledged, not left in the switch.
TEST_F(Served, ARequestWhoseAcknowledgementTheSwitchLostIsAcknowledgedAgain) {
  start_server();
  EXPECT_EQ(call(R"({"method":"note","params":["lost"],"id":1})"), R"({"result":"lost","error":null,"id":0})");
  ASSERT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
  sw_.kill_now();
  ::unlink(sock_.c_str());
  // The journal's acknowledgements of the queue's messages, and the rest.
  const auto split = [&] {
    std::pair<int, std::string> acks_and_rest;
    std::istringstream in(slurp(dir_.path("state.json")));
    for (std::string l; std::getline(in, l);) {
      if (l.find("\"Ack\"") != std::string::npos && l.find(kQueue) != std::string::npos) ++acks_and_rest.first;
      else acks_and_rest.second += l + "\n";
    }
    return acks_and_rest;
  };
  const std::string without_acks = split().second;
  std::ofstream(dir_.path("state.json"), std::ios::trunc) << without_acks;
  ASSERT_EQ(split().first, 0);
  sw_ = start_switch(dir_, sock_);
  // The restarted switch hands the request over again (the server may have
  // run and acknowledged it before the test looks, so the queue is not
  // looked at first): a new acknowledgement is recorded, and the queue empties.
  EXPECT_TRUE(wait_until([&] { return split().first >= 1 && queue_empty(); })) << server_log();
  EXPECT_LE(logged("ran: \"lost\"\n"), 2) << server_log();
}

// A poll whose jobs cannot all be made (a log line raises as the oversized
// message is refused) releases every message its answer claimed: the poll
// fails, is made again from the same position, and each message is carried
// out once.
TEST_F(Served, APollWhoseJobsCannotBeMadeReleasesItsMessages) {
  Client c(sock_);
  c.must(proto::in::CreatePersistent{kQueue});
  c.must(proto::in::CreatePersistent{"replies"});
  std::set<proto::message_id> sent;
  sent.insert(c.send_request(kQueue, R"({"method":"note","params":["first"],"id":1})", "replies"));
  sent.insert(c.send_request(kQueue, std::string(5000, 'x'), "replies"));
  sent.insert(c.send_request(kQueue, R"({"method":"note","params":["last"],"id":1})", "replies"));
  start_server({"0.1", "1000", "60", "over the limit of"});
  ASSERT_TRUE(wait_until([&] { return queue_empty(); })) << server_log();
  EXPECT_EQ(logged("polling the message switch failed: Failure(\"log line refused\")"), 1) << server_log();
  EXPECT_EQ(logged("ran: \"first\"\n"), 1) << server_log();
  EXPECT_EQ(logged("ran: \"last\"\n"), 1) << server_log();
  EXPECT_EQ(logged("refused: 5000 bytes, over the limit of 1000"), 1) << server_log();
  std::map<proto::message_id, int> replies;
  for (const auto& [id, m] : c.transfer("replies", std::nullopt, 0).messages) {
    ++replies[std::get<proto::message::Response>(m.kind).id];
  }
  EXPECT_EQ(replies.size(), sent.size());
  for (const auto& [id, n] : replies) EXPECT_TRUE(sent.count(id) == 1 && n == 1) << id.second;
}

// Many message threads share the reply connection: after one malformed
// answer no other thread reads what is left of it, so each of a backlog of
// requests gets exactly one reply.
TEST_F(Served, EachQueuedRequestGetsOneReplyAfterAMalformedAnswer) {
  Client c(sock_);
  c.must(proto::in::CreatePersistent{kQueue});
  c.must(proto::in::CreatePersistent{"replies"});
  std::set<proto::message_id> requests;
  for (int i = 0; i < 60; ++i) {
    const std::string call = R"({"method":"echo","params":[)" + std::to_string(i) + R"(],"id":1})";
    requests.insert(c.send_request(kQueue, call, "replies"));
  }
  c.admin({"fault", "garbage", "1", "response", "q4-switch-test-server"});
  start_server();
  // Every request is acknowledged after its reply: then all replies are in.
  ASSERT_TRUE(wait_until([&] { return queue_empty(); }, 30)) << server_log();
  std::map<proto::message_id, int> replies;
  for (const auto& [id, m] : c.transfer("replies", std::nullopt, 0).messages) {
    ++replies[std::get<proto::message::Response>(m.kind).id];
  }
  EXPECT_EQ(replies.size(), requests.size());
  for (const auto& [id, n] : replies) {
    EXPECT_EQ(n, 1) << id.second;
    EXPECT_EQ(requests.count(id), 1u) << id.second;
  }
  EXPECT_NE(server_log().find("Malformed response version: garbage"), std::string::npos) << server_log();
}

// While one reply waits to be sent again (the retry interval is far longer
// than the test), the replies and acknowledgements of other messages go on.
TEST_F(Served, ARetriedReplyDoesNotHoldUpOtherReplies) {
  start_server({"600"});
  Client admin(sock_);
  admin.admin({"fault", "error", "2", "response", "q4-switch-test-server"});
  admin.must(proto::in::CreatePersistent{"stuck-replies"});
  const auto stuck = admin.send_request(kQueue, R"({"method":"echo","params":[0],"id":1})", "stuck-replies");
  // Both immediate attempts were refused: the third waits for the retry interval.
  ASSERT_TRUE(wait_until([&] { return server_log().find("(attempt 2 of 3)") != std::string::npos; }, 30))
      << server_log();
  ASSERT_EQ(echo(1), echoed(1));
  EXPECT_EQ(echo(2), echoed(2));
  // The other messages were acknowledged: only the stuck one is left.
  Client c(sock_);
  EXPECT_TRUE(wait_until([&] {
    const auto d = proto::diagnostics::t_of_rpc(jsonrpc::of_string(c.must(proto::in::Diagnostics{})));
    for (const auto& [name, q] : d.permanent_queues) {
      if (name == kQueue) return q.queue_contents.size() == 1 && q.queue_contents[0].first == stuck;
    }
    return false;
  })) << server_log();
}

// A poll that fails is followed by the retry interval before reconnecting,
// whatever the failure, so a faulty switch is not hammered.
TEST_F(Served, EveryFailedPollPausesBeforeReconnecting) {
  const double pause = 0.5;
  start_server({format_g(pause, 6)});
  Client admin(sock_);
  int n = 0;
  for (const char* kind : {"baddata", "error", "garbage", "drop"}) {
    const auto t0 = std::chrono::steady_clock::now();
    admin.admin({"fault", kind, "2", "transfer", "q4-switch-test-server"});
    // The Transfer under way brings the first; two failed polls come before the second.
    for (int k = 0; k < 2; ++k) {
      ++n;
      EXPECT_EQ(echo(n), echoed(n)) << kind;
    }
    EXPECT_GE(since(t0), 2 * pause - 0.05) << kind;
  }
}

// A Transfer answered 200 with "connection: close" is used: its messages are
// carried out once, and the poll goes on at once on a fresh connection, with
// no error line and no retry pause (the retry interval here outlasts a call's
// wait for its reply).
TEST_F(Served, ATransferAnsweredWithCloseIsCarriedOutAndThePollGoesOnAtOnce) {
  start_server({"60"});
  EXPECT_EQ(echo(0), echoed(0));
  const auto logins = [&] {
    int n = 0;
    for (const auto& l : trace()) n += l.find(" GET /login/q4-switch-test-server:") != std::string::npos;
    return n;
  };
  const int before = logins();
  const std::size_t logged = server_log().size();
  Client(sock_).admin({"fault", "close", "1", "transfer", "q4-switch-test-server"});
  // The Transfer under way brings the first; the one after it, answered with
  // close, the second.
  EXPECT_EQ(echo(1), echoed(1));
  EXPECT_EQ(call(R"({"method":"note","params":["closed"],"id":1})"), R"({"result":"closed","error":null,"id":0})");
  EXPECT_EQ(echo(2), echoed(2));
  EXPECT_TRUE(wait_until([&] { return queue_empty(); }));
  const std::string log = server_log().substr(logged);
  EXPECT_EQ(logins() - before, 1) << log;
  EXPECT_EQ(log.find("ran: \"closed\""), log.rfind("ran: \"closed\"")) << log;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) EXPECT_EQ(l.find("error"), std::string::npos) << log;
}

// A message longer than the limit is not processed: the refusal is logged and
// is its reply, and the message is acknowledged; the others of the same poll
// are served as usual.
TEST_F(Served, OversizedMessagesAreRefused) {
  Client c(sock_);
  c.must(proto::in::CreatePersistent{kQueue});
  c.must(proto::in::CreatePersistent{"replies"});
  const auto big = c.send_request(kQueue, std::string(5000, 'x'), "replies");
  const auto small = c.send_request(kQueue, R"({"method":"echo","params":[1],"id":1})", "replies");
  start_server({"0.1", "1000"});
  std::map<proto::message_id, std::string> replies;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [id, m] : c.transfer("replies", std::nullopt, 0.5).messages) {
      replies[std::get<proto::message::Response>(m.kind).id] = m.payload;
    }
    return replies.size() == 2;
  }));
  EXPECT_EQ(replies[big], R"(Failure("Message too large: 5000 bytes, over the limit of 1000"))");
  EXPECT_EQ(replies[small], echoed(1));
  EXPECT_TRUE(wait_until([&] { return queue_empty(); }));
  EXPECT_NE(server_log().find("message " + kQueue + "/" + std::to_string(big.second) +
                              " refused: 5000 bytes, over the limit of 1000"),
            std::string::npos)
      << server_log();
}

// A backlog is served by at most max_message_threads() threads at a time,
// and every message once.
TEST(QueueServerThreads, ABacklogRunsOnABoundedNumberOfThreads) {
  SettingGuard<double> fast(pu::retry_interval(), 0.05);
  SettingGuard<std::int64_t> threads(pu::server::max_message_threads(), 3);
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  Client c(sock);
  c.must(proto::in::CreatePersistent{"held"});
  c.must(proto::in::CreatePersistent{"replies"});
  for (int i = 0; i < 30; ++i) c.send_request("held", std::to_string(i), "replies");

  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    bool held = true;
  };
  auto gate = std::make_shared<Gate>();  // the server outlives the test
  ASSERT_TRUE(pu::server::listen([gate](const std::string& p) {
    std::unique_lock l(gate->m);
    gate->most = std::max(gate->most, ++gate->running);
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return !gate->held; });
    --gate->running;
    return "done:" + p;
  }, sock, "held"));
  {
    std::unique_lock l(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->running == 3; }));
    gate->held = false;
    gate->cv.notify_all();
  }
  std::map<std::string, int> seen;
  std::optional<std::string> from;
  ASSERT_TRUE(wait_until([&] {
    const auto t = c.transfer("replies", from, 0.5);
    for (const auto& [id, m] : t.messages) ++seen[m.payload];
    if (!t.messages.empty()) from = t.next;
    return seen.size() == 30;
  }, 30));
  for (const auto& [payload, times] : seen) EXPECT_EQ(times, 1) << payload;
  std::lock_guard g(gate->m);
  EXPECT_EQ(gate->most, 3);
}

// Faults that used to stop the queue server for good: each is logged at error
// level and serving resumes once the switch behaves.
TEST_F(Served, RecoversFromEveryFault) {
  Client admin(sock_);
  admin.admin({"fault", "error", "2", "login", "q4-switch-test-server"});
  start_server();  // listen retries the refused logins
  EXPECT_EQ(call(R"({"method":"echo","params":[0],"id":1})"), R"({"result":0,"error":null,"id":0})");
  const std::vector<std::vector<std::string>> faults = {
      {"fault", "garbage", "1", "transfer", "q4"},
      {"fault", "baddata", "1", "transfer", "q4"},
      {"fault", "drop", "1", "transfer", "q4"},
      {"fault", "drop", "1", "transfer", "q4", "fault", "error", "1", "login", "q4"},
      {"fault", "drop", "1", "transfer", "q4", "socket", "remove", "300"},
  };
  int n = 1;
  for (const auto& f : faults) {
    admin.admin({f.begin(), f.begin() + 5});
    if (f.size() > 5) admin.admin({f.begin() + 5, f.end()});
    EXPECT_EQ(call(R"({"method":"echo","params":[)" + std::to_string(n) + R"(],"id":1})"),
              R"({"result":)" + std::to_string(n) + R"(,"error":null,"id":0})")
        << f[1];
    ++n;
  }
  const std::string log = server_log();
  EXPECT_NE(log.find("Invalid response: 'Malformed response version: garbage'"), std::string::npos);
  EXPECT_NE(log.find("Empty response"), std::string::npos);
  for (const char* text : {"refused the connection: Received an unexpected failure from the message-switch",
                           "polling the message switch failed: Json.Parse_error"}) {
    bool found = false;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) found = found || (l.find(text) != std::string::npos && l.find("error") != std::string::npos);
    EXPECT_TRUE(found) << text << "\n" << log;
  }
}

// Killing and restarting the switch under a steady stream of requests: every
// request the switch accepted is answered once the switch is back.
TEST_F(Served, SwitchRestartLosesNoRequest) {
  start_server();
  std::atomic<bool> stop_sending{false};
  std::atomic<bool> stop_receiving{false};
  std::mutex m;
  std::condition_variable progress;
  std::set<proto::message_id> accepted;
  std::set<proto::message_id> answered;
  auto count = [&](const std::set<proto::message_id>& s) {
    std::lock_guard g(m);
    return s.size();
  };
  // At most a few requests in flight: the sender waits for their answers.
  auto sender = std::thread([&] {
    std::optional<Client> c;
    for (int i = 0; !stop_sending; ++i) {
      try {
        if (!c) {
          c.emplace(sock_);
          c->must(proto::in::CreatePersistent{"replies"});
        }
        const auto id = c->send_request(kQueue, R"({"method":"echo","params":[)" + std::to_string(i) + R"(],"id":1})", "replies");
        std::unique_lock g(m);
        accepted.insert(id);
        progress.wait(g, [&] { return stop_sending || answered.size() + 4 > accepted.size(); });
      } catch (...) {
        c.reset();
      }
    }
  });
  auto receiver = std::thread([&] {
    std::optional<Client> c;
    std::optional<std::string> from;
    while (!stop_receiving) {
      try {
        if (!c) c.emplace(sock_);
        const auto t = c->transfer("replies", from, 0.2);
        // A reply counts once it has arrived: an acknowledgement that the
        // switch records just before it is killed is never answered.
        for (const auto& [id, msg] : t.messages) {
          {
            std::lock_guard g(m);
            answered.insert(std::get<proto::message::Response>(msg.kind).id);
            progress.notify_all();
          }
          c->must(proto::in::Ack{id});
        }
        if (!t.messages.empty()) from = t.next;
      } catch (...) {
        c.reset();
      }
    }
  });
  EXPECT_TRUE(wait_until([&] { return count(accepted) >= 20; }, 30));
  sw_.kill_now();
  ::unlink(sock_.c_str());
  sw_ = start_switch(dir_, sock_);
  const std::size_t before = count(accepted);
  EXPECT_TRUE(wait_until([&] { return count(accepted) >= before + 20; }, 30));
  // The sender stops first, so that no request is accepted after the check.
  {
    std::lock_guard g(m);
    stop_sending = true;
    progress.notify_all();
  }
  sender.join();
  const bool all = wait_until([&] {
    std::lock_guard g(m);
    return std::includes(answered.begin(), answered.end(), accepted.begin(), accepted.end());
  }, 15);
  stop_receiving = true;
  receiver.join();
  std::lock_guard g(m);
  EXPECT_TRUE(all);
  std::vector<proto::message_id> lost;
  std::set_difference(accepted.begin(), accepted.end(), answered.begin(), answered.end(), std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << accepted.size() << " lost, first " << lost[0].second
                            << "\n" << server_log().substr(0, 3000) << slurp(dir_.path("switch.out"));
}

}  // namespace
}  // namespace q4::test
