// The rules of a call, step by step against each fault of the switch: a call
// returns by its timeout with its own reply or a failure; a reply that reached
// the client is not failed; a request is carried out once and acknowledged;
// and the switch holds no request of the call afterwards.
//
// Each row starts a fresh stand-in switch, a queue server on "svc" (the
// thread-based one in the test server, or the generic one in this process)
// and a generic client with a token of its own, arms a fault at one step of
// one call, makes the call and checks its outcome, how often the service ran
// it and what the switch still holds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "message-switch/generic/client.h"
#include "message-switch/generic/server.h"
#include "message-switch/testing/switch.h"
#include "message-switch/unix/unix_transport.h"
#include "testing/setting_guard.h"

namespace cl = q4::message_switch_core::make::client;
namespace sv = q4::message_switch_core::make::server;
namespace err = q4::message_switch_core::error;
using q4::message_switch_core::Message_switch;
using q4::message_switch_core::Rpc_result;

namespace q4::test {
namespace {

namespace mk = message_switch_core::make;

// The steps of a call: the client's Send, the service's run, the server's
// Send of the reply, the client's poll that brings it, and the Acks.
enum class Step { send, run, reply, transfer, client_ack, server_ack };

// The faults: a restart of the switch (with its state, without it, or killed
// inside a journal write); an answer with "connection: close"; a stall that
// outlasts the call's timeout, alone or, shorter than the exchange deadline,
// with a second call waiting behind it; an answer cut short.
enum class Fault { restart_state, restart_empty, restart_cut_line, close, stall, stall_second, cut };

// What the call gives.
enum class Outcome { ok, failed, timeout };

// How often the service runs the request: a count, or a range where the rules
// leave it open.
struct Runs {
  Runs(int n) : least(n), most(n) {}  // NOLINT(google-explicit-constructor): rows write a count
  Runs(int a, int b) : least(a), most(b) {}
  int least, most;
};

// The queue server on "svc".
enum class Server { threads, generic };

struct Row {
  Step step;
  Fault fault;
  Outcome outcome;
  Runs runs;
  const char* why;      // the rule the row holds to
  bool second = false;  // a second call, made after the restart or behind the stall, gets its own reply
};

// Posts a "hold" request of `payload` and waits for its reply on a thread of
// its own, which holds what it uses: a call that does not return fails the
// row instead of holding the test.
std::future<Rpc_result<std::string>> start_call(std::shared_ptr<cl::t> c, const std::string& payload,
                                                const std::string& gate, std::int64_t limit) {
  const std::string body = R"({"method":"hold","params":[")" + gate + R"(",")" + payload + R"("],"id":1})";
  auto answer = std::make_shared<std::promise<Rpc_result<std::string>>>();
  auto call = answer->get_future();
  std::thread([c = std::move(c), body, limit, answer] {
    try {
      answer->set_value(cl::rpc(*c, "svc", limit, body));
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  }).detach();
  return call;
}

std::string reply_to(const std::string& payload) { return R"({"result":")" + payload + R"(","error":null,"id":0})"; }

const char* name(Step s) {
  static const char* const names[] = {"send", "run", "reply", "transfer", "client ack", "server ack"};
  return names[static_cast<int>(s)];
}
const char* name(Fault f) {
  static const char* const names[] = {"restart with state", "restart without state", "restart with a cut journal line",
                                      "connection: close", "stall", "stall with a second call", "cut answer"};
  return names[static_cast<int>(f)];
}

// The Unix transport with a token of its own, for one row's client. Once the
// row is over, its connects wait until their stop is asked for (which the
// client's poll never asks): the client, which lives on, stops knocking at a
// switch that is gone.
class Row_transport final : public mk::Transport {
 public:
  explicit Row_transport(std::string token) : token_(std::move(token)) {}
  std::string whoami() override { return token_; }
  mk::connection connect(const std::string& address, std::stop_token stop) override {
    {
      // On the heap: GCC's -Og takes a stop_source on the stack for one
      // used before it is made (-Wmaybe-uninitialized).
      const auto either = std::make_unique<std::stop_source>();
      std::stop_callback asked(stop, [&] { either->request_stop(); });
      std::stop_callback over(over_.get_token(), [&] { either->request_stop(); });
      if (auto c = inner_->connect(address, either->get_token())) return c;
      if (stop.stop_requested()) return nullptr;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, stop, [] { return false; });
    return nullptr;
  }
  std::unique_ptr<mk::Timer> run_after(std::int64_t s, std::function<void()> f) override {
    return inner_->run_after(s, std::move(f));
  }
  double retry_interval() override { return inner_->retry_interval(); }
  double exchange_deadline() override { return inner_->exchange_deadline(); }
  void end() { over_.request_stop(); }

 private:
  std::shared_ptr<mk::Transport> inner_ = mk::unix_transport::make();
  std::string token_;
  std::stop_source over_;
};

// The runs of the generic queue server's service, as the test server writes
// them: "ran: " and the payload as JSON, a line each.
struct Ran {
  std::mutex m;
  std::string lines;
};

// The service of the generic queue server: "hold" as the test server has it.
// The gate's wait is the service's own work, bounded as the test server's.
std::string hold(Ran& ran, const std::string& body) {
  const rpc::Call call = jsonrpc::call_of_string(body);
  {
    std::lock_guard g(ran.m);
    ran.lines += "ran: " + jsonrpc::to_string(call.params.at(1)) + "\n";
  }
  const std::string gate = call.params.at(0).as_string();
  (void)wait_until([&] { return ::access(gate.c_str(), F_OK) == 0; }, 60);
  return jsonrpc::string_of_response(rpc::success(call.params.at(1)));
}

// One row's switch, server and client.
class Call_rules {
 public:
  Call_rules(int n, Server server) : token_("rules-" + std::to_string(n)) {
    if (server == Server::generic) {
      auto s = sv::listen(mk::unix_transport::make(), [ran = ran_](const std::string& p) { return hold(*ran, p); },
                          sock_, "svc");
      if (!s) throw Failure("the generic queue server did not start: " + sv::pp_error(s.error()));
      generic_ = *s;
      return;
    }
    server_ = Child({Q4_TEST_SERVER_BIN, sock_, "svc", "0.05"}, dir_.path("server.out"));
    // A bound for a machine loaded far beyond the usual: a start takes well
    // under a second.
    if (!wait_until([&] { return slurp(dir_.path("server.out")).find("listen: ok") != std::string::npos; }, 60)) {
      throw Failure("the test server did not start: " + slurp(dir_.path("server.out")));
    }
  }
  ~Call_rules() {
    transport_->end();
    if (generic_) sv::shutdown(*generic_);
    server_.kill_now();
    sw_.kill_now();
  }

  // Connects the client (a fault meant for its first poll is armed before).
  void connect() {
    cl::Options o;
    o.poll_never_ends = true;
    auto c = cl::connect(transport_, sock_, o);
    if (!c) throw Failure("connect: " + cl::pp_error(c.error()));
    client_ = *c;
  }

  // The fault `f` on the exchanges of `step`.
  void arm(Step step, Fault f) {
    std::string kind = f == Fault::close ? "close" : f == Fault::cut ? "cut" : "stall";
    admin_.admin({"fault", kind, "1", word(step), who(step)});
  }

  // Whether the trace shows the command of `step` that its stall holds.
  bool reached(Step step) {
    const std::string trace = slurp(dir_.path("trace.txt"));
    switch (step) {
      case Step::send: return trace.find(" /request/svc/") != std::string::npos;
      case Step::reply: return trace.find(" /response/") != std::string::npos;
      case Step::server_ack: return trace.find(" /ack/svc/") != std::string::npos;
      case Step::client_ack: return trace.find(" /ack/" + token_ + "/") != std::string::npos;
      case Step::transfer: return trace.find("\"queues\":[\"" + token_ + "\"]") != std::string::npos;
      case Step::run: break;
    }
    return false;
  }

  void restart(Fault f) {
    restart_switch(sw_, dir_, sock_,
                   f == Fault::restart_state   ? Restart::with_state
                   : f == Fault::restart_empty ? Restart::without_state
                                               : Restart::cut_line);
    admin_ = Client(sock_);
  }
  void release() { admin_.admin({"release"}); }
  void open_gate() { std::ofstream(gate()).flush(); }

  std::string gate() const { return dir_.path("gate"); }
  int runs(const std::string& payload) const {
    const std::string log = server_log();
    const std::string line = "ran: \"" + payload + "\"\n";
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // The entries the switch holds in `queue` (none when it has no such queue).
  std::size_t held(const std::string& queue) {
    const auto d = proto::diagnostics::t_of_rpc(jsonrpc::of_string(admin_.must(proto::in::Diagnostics{})));
    for (const auto* qs : {&d.permanent_queues, &d.transient_queues}) {
      for (const auto& [n, q] : *qs) {
        if (n == queue) return q.queue_contents.size();
      }
    }
    return 0;
  }
  std::string log() const { return server_log() + slurp(dir_.path("switch.out")); }

  std::shared_ptr<cl::t> client() const { return client_; }
  const std::string& token() const { return token_; }

 private:
  std::string word(Step step) const {
    switch (step) {
      case Step::send: return "request";
      case Step::reply: return "response";
      case Step::transfer: return "transfer";
      case Step::client_ack:
      case Step::server_ack: return "ack";
      case Step::run: break;
    }
    return "none";
  }
  std::string who(Step step) const {
    if (step == Step::send || step == Step::transfer || step == Step::client_ack) return token_;
    // The generic queue server logs in with the process id.
    return generic_ ? std::to_string(::getpid()) : "q4-switch-test-server";
  }
  std::string server_log() const {
    if (!generic_) return slurp(dir_.path("server.out"));
    std::lock_guard g(ran_->m);
    return ran_->lines;
  }

  std::string token_;
  std::shared_ptr<Row_transport> transport_ = std::make_shared<Row_transport>(token_);
  TempDirectory dir_;
  std::string sock_ = dir_.path("sock");
  Child sw_ = start_switch(dir_, sock_);
  Client admin_{sock_};
  Child server_;
  std::shared_ptr<Ran> ran_ = std::make_shared<Ran>();
  std::shared_ptr<sv::t> generic_;
  std::shared_ptr<cl::t> client_;
};

// Runs `rows` against `server`, a fresh switch, server and client each.
void check(std::span<const Row> rows, Server server) {
  SettingGuard<double> fast(pu::retry_interval(), 0.05);
  SettingGuard<double> away(switch_away(), 0.05);
  SettingGuard<double> deadline(pu::exchange_deadline(), 8);
  using enum Step;
  using enum Fault;
  using enum Outcome;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name(row.step)) + ", " + name(row.fault) + ": " + row.why);
    Call_rules r(++n, server);
    const bool restart = row.fault == restart_state || row.fault == restart_empty || row.fault == restart_cut_line;
    const bool stall = row.fault == Fault::stall || row.fault == stall_second;
    if (row.step == transfer) r.arm(row.step, row.fault);
    r.connect();
    if (row.step != transfer && row.step != run) r.arm(row.step, row.fault);
    // A Send answered with close: the service waits until the call has
    // returned, so that the reply cannot reach the client first (the call
    // would then have it, rightly).
    const bool gate_after = row.step == send && row.fault == close;
    if (row.step != run && !gate_after) r.open_gate();
    const std::string payload = "call-" + std::to_string(n);
    // A timer has a grain of a second: a timeout of 2 s leaves the call at
    // least one to post its request.
    const std::int64_t limit = stall ? 2 : 10;
    const auto t0 = std::chrono::steady_clock::now();
    auto call = start_call(r.client(), payload, r.gate(), limit);
    std::optional<std::future<Rpc_result<std::string>>> second;
    if (row.fault == stall_second) {
      EXPECT_TRUE(wait_until([&] { return r.reached(row.step); })) << r.log();
      second = start_call(r.client(), payload + "-second", r.gate(), 10);
    }
    if (restart) {
      if (row.step == run) {
        EXPECT_TRUE(wait_until([&] { return r.runs(payload) == 1; })) << r.log();
      } else if (row.step == transfer) {
        // The held poll was made at the start: the reply waits in the reply
        // queue and the request is acknowledged.
        EXPECT_TRUE(wait_until([&] { return r.held(r.token()) == 1 && r.held("svc") == 0; })) << r.log();
      } else if (row.step == client_ack) {
        // The Ack is held, and the server's acknowledgement recorded.
        EXPECT_TRUE(wait_until([&] { return r.reached(client_ack) && r.held("svc") == 0; })) << r.log();
      } else if (row.step == server_ack) {
        // The acknowledgement is held, and the reply is in the client's hands.
        EXPECT_TRUE(wait_until([&] { return r.reached(server_ack) && r.reached(client_ack); })) << r.log();
      } else {
        EXPECT_TRUE(wait_until([&] { return r.reached(row.step); })) << r.log();
      }
      r.restart(row.fault);
      if (row.step == run && row.fault != restart_empty) {
        // The switch kept the request: it hands it over again while it runs.
        EXPECT_TRUE(wait_until([&] { return r.log().find("handed over again while it runs") != std::string::npos; }))
            << r.log();
      }
      if (row.second) {
        // The first run's reply comes once the second request is in the switch.
        second = start_call(r.client(), payload + "-second", r.gate(), limit);
        EXPECT_TRUE(wait_until([&] { return r.held("svc") == 1; })) << r.log();
      }
      r.open_gate();
    }
    if (call.wait_for(std::chrono::seconds(limit + 5)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return within " << limit + 5 << " s\n" << r.log();
      continue;
    }
    const double took = since(t0);
    const auto got = call.get();
    if (gate_after) r.open_gate();
    if (stall) {
      EXPECT_TRUE(wait_until([&] { return r.reached(row.step); })) << r.log();
      // With a second call, the stall outlasts the first call's timeout also
      // where the first call has its reply before the held exchange.
      if (row.fault == stall_second) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(limit * 1000 + 200));
      r.release();
    }
    const std::string gave = got ? *got : cl::pp_error(got.error());
    switch (row.outcome) {
      case ok: EXPECT_EQ(gave, reply_to(payload)); break;
      case failed: EXPECT_EQ(gave, cl::pp_error(Message_switch{err::Failed_to_read_response{}})); break;
      case timeout:
        EXPECT_EQ(gave, cl::pp_error(Message_switch{err::Timeout{}}));
        // By its timeout: the timers have a grain of a second, and a loaded
        // machine adds to it.
        EXPECT_LT(took, static_cast<double>(limit) + 3);
        break;
    }
    // Every request carried out is acknowledged, and every reply too.
    EXPECT_TRUE(wait_until([&] { return r.held("svc") == 0 && r.held(r.token()) == 0; })) << r.log();
    EXPECT_TRUE(wait_until([&] { return r.runs(payload) >= row.runs.least; })) << r.log();
    EXPECT_LE(r.runs(payload), row.runs.most) << r.log();
    if (second) {
      ASSERT_EQ(second->wait_for(std::chrono::seconds(15)), std::future_status::ready) << r.log();
      const auto again = second->get();
      EXPECT_EQ(again ? *again : cl::pp_error(again.error()), reply_to(payload + "-second")) << r.log();
      EXPECT_EQ(r.runs(payload + "-second"), 1) << r.log();
    }
  }
}

TEST(CallRules, EachStepAgainstEachFault) {
  using enum Step;
  using enum Fault;
  using enum Outcome;
  // Pairs left out: a stall, a cut or a close of the run, which is no
  // exchange.
  static const Row rows[] = {
      {send, cut, ok, 1, "a Send cut before the switch took it is sent again"},
      {send, restart_state, ok, 1, "a Send the switch never answered is sent again after the restart"},
      {send, restart_empty, ok, 1, "the same on an empty switch"},
      {send, restart_cut_line, ok, 1, "the same with a cut journal line"},
      {send, close, failed, 1, "the reply queue went with the closed request connection: the call fails at once"},
      {send, stall, timeout, 1, "the call returns by its timeout; the client finishes its Send, which then runs"},
      {send, stall_second, timeout, 1,
       "the same, and the call waiting behind it is not failed with it: it gets its own reply", true},
      {run, restart_state, failed, 1,
       "the call fails at once; the request handed over again while it runs is not started again"},
      {run, restart_cut_line, failed, 1, "the same with a cut journal line"},
      {run, restart_empty, failed, 1,
       "the reply queue went with the switch: the call fails at once; a call made after the restart gets its own "
       "reply, not the first one's (whose number the switch does not give again)",
       true},
      {reply, cut, ok, 1, "a reply cut before the switch took it is sent again"},
      {reply, close, ok, 1, "a reply answered with close goes through"},
      {reply, stall, timeout, 1, "the call returns by its timeout; the late reply is acknowledged"},
      {reply, stall_second, timeout, 1,
       "the same, and the call waiting behind the held reply is not failed with it: it gets its own reply", true},
      {reply, restart_empty, failed, 1, "the reply queue went with the switch: the call fails at once"},
      {reply, restart_state, failed, 1,
       "the same with the switch's state; the request, handed over again by the restarted switch while it runs "
       "or in the answer to a Transfer sent before its run ended, is not started again"},
      {reply, restart_cut_line, failed, {1, 2},
       "the same with a cut journal line; the runs are left open: a request whose acknowledgement the switch lost "
       "may run again"},
      {transfer, cut, ok, 1, "a cut poll is made again on a fresh connection"},
      {transfer, close, ok, 1, "a poll answered with close still hands its reply over"},
      {transfer, stall, timeout, 1, "the call returns by its timeout while the poll is held"},
      {transfer, stall_second, timeout, 1,
       "the same, and the call whose reply waits behind the held poll is not failed with it: it gets its own reply",
       true},
      {transfer, restart_state, failed, 1, "the reply queue went with the switch: the call fails at once"},
      {transfer, restart_empty, failed, 1, "the same on an empty switch"},
      {transfer, restart_cut_line, failed, 1, "the same with a cut journal line"},
      {client_ack, cut, ok, 1, "a reply in the client's hands is not failed"},
      {client_ack, close, ok, 1, "the same when the Ack is answered with close"},
      {client_ack, stall, ok, 1, "the same while the Ack is held"},
      {client_ack, stall_second, ok, 1,
       "the same, and the call whose reply waits behind the Ack held past the first call's timeout gets it", true},
      {client_ack, restart_state, ok, 1, "the same when the switch restarts before answering the Ack"},
      {client_ack, restart_empty, ok, 1, "the same on an empty switch"},
      {client_ack, restart_cut_line, ok, 1, "the same with a cut journal line"},
      {server_ack, cut, ok, 1, "the acknowledgement is sent again"},
      {server_ack, close, ok, 1, "an acknowledgement answered with close counts"},
      {server_ack, stall, ok, 1, "the reply came before the held acknowledgement"},
      {server_ack, stall_second, ok, 1,
       "the same, and the request waiting behind the acknowledgement held past the first call's timeout is carried "
       "out and answered",
       true},
      {server_ack, restart_state, ok, 1,
       "the same across a restart; the acknowledgement is sent again; the request, handed over again while it "
       "runs or in the answer to a Transfer sent before its run ended, is not started again"},
      {server_ack, restart_empty, ok, 1, "the same on an empty switch"},
      {server_ack, restart_cut_line, ok, {1, 2},
       "the same with a cut journal line; the runs are left open: a request whose acknowledgement the switch lost "
       "may run again"},
  };
  check(rows, Server::threads);
}

// The generic queue server sends its acknowledgement until it goes through.
TEST(CallRules, GenericServerAcknowledgement) {
  using enum Step;
  using enum Fault;
  using enum Outcome;
  static const Row rows[] = {
      {server_ack, restart_state, ok, {1, 2},
       "the acknowledgement held at the restart is sent again, so the request leaves the switch; the runs are "
       "left open: a request handed over again before its acknowledgement was recorded may run again"},
      {server_ack, cut, ok, 1, "a cut acknowledgement is sent again on a fresh connection"},
  };
  check(rows, Server::generic);
}

}  // namespace
}  // namespace q4::test
