// The rules of a call, step by step against each fault of the switch: a call
// returns by its timeout with its own reply or a failure; a reply that reached
// the client is not failed; a request is carried out once and acknowledged;
// and the switch holds no request of the call afterwards.
//
// Each row starts a fresh stand-in switch, the thread-based queue server (the
// test server, on "svc") and a generic client with a token of its own, arms a
// fault at one step of one call, makes the call and checks its outcome, how
// often the service ran it and what the switch still holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "message-switch/generic/client.h"
#include "message-switch/testing/switch.h"
#include "message-switch/unix/unix_transport.h"
#include "testing/setting_guard.h"

namespace cl = q4::message_switch_core::make::client;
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

struct Row {
  Step step;
  Fault fault;
  Outcome outcome;
  int runs;             // how often the service runs the request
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

// One row's switch, server and client.
class Call_rules {
 public:
  explicit Call_rules(int n) : token_("rules-" + std::to_string(n)) {
    server_ = Child({Q4_TEST_SERVER_BIN, sock_, "svc", "0.05"}, dir_.path("server.out"));
    if (!wait_until([&] { return slurp(dir_.path("server.out")).find("listen: ok") != std::string::npos; })) {
      throw Failure("the test server did not start: " + slurp(dir_.path("server.out")));
    }
  }
  ~Call_rules() {
    transport_->end();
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
    const std::string log = slurp(dir_.path("server.out"));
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
  std::string log() const { return slurp(dir_.path("server.out")) + slurp(dir_.path("switch.out")); }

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
    return step == Step::send || step == Step::transfer || step == Step::client_ack ? token_ : "q4-switch-test-server";
  }

  std::string token_;
  std::shared_ptr<Row_transport> transport_ = std::make_shared<Row_transport>(token_);
  TempDirectory dir_;
  std::string sock_ = dir_.path("sock");
  Child sw_ = start_switch(dir_, sock_);
  Client admin_{sock_};
  Child server_;
  std::shared_ptr<cl::t> client_;
};

TEST(CallRules, EachStepAgainstEachFault) {
  SettingGuard<double> fast(pu::retry_interval(), 0.05);
  SettingGuard<double> away(switch_away(), 0.05);
  SettingGuard<double> deadline(pu::exchange_deadline(), 8);
  using enum Step;
  using enum Fault;
  using enum Outcome;
  // Pairs left out: a stall, a cut or a close of the run, which is no
  // exchange.
  const Row rows[] = {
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
      {reply, restart_empty, failed, 1, "the reply queue went with the switch: the call fails at once"},
      {transfer, cut, ok, 1, "a cut poll is made again on a fresh connection"},
      {transfer, close, ok, 1, "a poll answered with close still hands its reply over"},
      {transfer, stall, timeout, 1, "the call returns by its timeout while the poll is held"},
      {transfer, restart_state, failed, 1, "the reply queue went with the switch: the call fails at once"},
      {client_ack, cut, ok, 1, "a reply in the client's hands is not failed"},
      {client_ack, close, ok, 1, "the same when the Ack is answered with close"},
      {client_ack, stall, ok, 1, "the same while the Ack is held"},
      {client_ack, restart_state, ok, 1, "the same when the switch restarts before answering the Ack"},
      {client_ack, restart_empty, ok, 1, "the same on an empty switch"},
      {server_ack, cut, ok, 1, "the acknowledgement is sent again"},
      {server_ack, close, ok, 1, "an acknowledgement answered with close counts"},
      {server_ack, stall, ok, 1, "the reply came before the held acknowledgement"},
      {server_ack, restart_state, ok, 1, "the same across a restart; the acknowledgement is sent again"},
      {server_ack, restart_empty, ok, 1, "the same on an empty switch"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name(row.step)) + ", " + name(row.fault) + ": " + row.why);
    Call_rules r(++n);
    const bool restart = row.fault == restart_state || row.fault == restart_empty || row.fault == restart_cut_line;
    const bool stall = row.fault == Fault::stall || row.fault == stall_second;
    if (row.step == transfer) r.arm(row.step, row.fault);
    r.connect();
    if (row.step != transfer && row.step != run) r.arm(row.step, row.fault);
    if (row.step != run) r.open_gate();
    const std::string payload = "call-" + std::to_string(n);
    const std::int64_t limit = stall ? 1 : 10;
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
    if (stall) {
      EXPECT_TRUE(wait_until([&] { return r.reached(row.step); })) << r.log();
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
    EXPECT_TRUE(wait_until([&] { return r.runs(payload) >= row.runs; })) << r.log();
    EXPECT_EQ(r.runs(payload), row.runs) << r.log();
    if (second) {
      ASSERT_EQ(second->wait_for(std::chrono::seconds(limit + 5)), std::future_status::ready) << r.log();
      const auto again = second->get();
      EXPECT_EQ(again ? *again : cl::pp_error(again.error()), reply_to(payload + "-second")) << r.log();
      EXPECT_EQ(r.runs(payload + "-second"), 1) << r.log();
    }
  }
}

}  // namespace
}  // namespace q4::test
