#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/numbers.h"
#include "brel-idl/lib/debug.h"
#include "message-switch/core/transfer_reader.h"
#include "message-switch/unix/protocol_unix.h"
#include "message-switch/unix/workers.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_unix::protocol_unix::server {

namespace {

namespace core = message_switch_core;
namespace proto = core::protocol;

// Failed attempts a reply gets, and refusals an acknowledgement gets, before
// it is given up.
constexpr int kReplyAttempts = 3;

const debug::Logger& log() {
  static const debug::Logger& logger = *new debug::Logger(debug::Make("message_switch"));  // outlives exit
  return logger;
}

struct Pair {
  std::shared_ptr<Connection> request;
  std::shared_ptr<Connection> reply;
};

// One per `listen`, never destroyed: the message threads use it until the
// process ends.
struct State {
  Process process;
  std::string path;
  std::string queue;
  std::string token;
  // Held for each exchange on the shared reply connection and for its
  // replacement, and over the reconnections after a failed poll; never over
  // a retry's pause.
  std::mutex lock;
  // Guarded by lock; nullptr once a failed exchange retired it, until the
  // next attempt logs in a fresh one.
  std::shared_ptr<Connection> reply;
  // Used by the polling message thread alone (replaced also under lock).
  std::shared_ptr<Connection> request;
  std::optional<std::string> position;
  // Whether the last Transfer's answer was read and its messages taken (the
  // position moved past them). Used by the polling message thread alone.
  bool answer_taken = true;
  // The messages whose jobs are queued or running (processed, answered,
  // acknowledged), and those whose runs ended since the current poll's
  // Transfer was sent: that Transfer's answer may still bring them, handed
  // over before their acknowledgement was recorded. A run that gave its
  // acknowledgement up is kept until a Transfer is sent after an answer was
  // taken, as a failed poll's Transfer is sent again from the same position
  // and brings it again. Emptied of the other ended runs as each Transfer is
  // sent, so it holds at most the runs under way and those that ended since
  // the last answer taken (a failed poll starts none). Guarded by runs_m.
  enum class Run { under_way, acknowledged, unacknowledged };
  std::mutex runs_m;
  std::map<proto::message_id, Run> runs;
  Workers workers{[] { return max_message_threads().get(); }};
};

std::string id_text(const proto::message_id& id) { return id.first + "/" + std::to_string(id.second); }

// Runs `exchange`, an exchange of `command` on `c`, under a guard that shuts
// `c` down when it takes longer than the exchange deadline (a Transfer's own
// timeout on top): its read then meets the end of the input. An exchange the
// guard shut down, even as its answer came, retires the connection; one whose
// guard cannot be armed is not run and keeps it.
template <class F>
auto bounded(const std::shared_ptr<Connection>& c, const proto::in::t& command, core::connection::After& after,
             F&& exchange) {
  return core::within_deadline(core::exchange_bound(exchange_deadline().get(), command), [c] { c->disconnect(); },
                               &after, std::forward<F>(exchange));
}

// One exchange of a connection's setting up: an answer saying that the
// connection ends fails it too (Failed_to_read_response), since the
// connection is to carry more.
Rpc_result<std::string> set_up(const std::shared_ptr<Connection>& c, const proto::in::t& command) {
  auto after = core::connection::After::retire;
  auto r = bounded(c, command, after, [&] { return core::connection::rpc(*c, command, &after); });
  if (r && after == core::connection::After::retire) {
    return tl::unexpected(Message_switch{core::error::Failed_to_read_response{}});
  }
  return r;
}

Rpc_result<Pair> connect_and_login(const State& s) {
  Pair p;
  p.request = connect(s.path);
  if (auto r = set_up(p.request, proto::in::Login{s.token}); !r) return tl::unexpected(r.error());
  p.reply = connect(s.path);
  if (auto r = set_up(p.reply, proto::in::Login{s.token}); !r) return tl::unexpected(r.error());
  if (auto r = set_up(p.request, proto::in::Login{s.token}); !r) return tl::unexpected(r.error());
  return p;
}

Rpc_result<Pair> connect_login_create(const State& s) {
  auto p = connect_and_login(s);
  if (!p) return p;
  if (auto r = set_up(p->request, proto::in::CreatePersistent{s.queue}); !r) return tl::unexpected(r.error());
  return p;
}

void wait_retry() { std::this_thread::sleep_for(std::chrono::duration<double>(retry_interval().get())); }

// Connects until it succeeds. `create` first: whether the first attempt also
// creates the queue; every later attempt does.
Pair reconnect(const State& s, bool create) {
  for (;; create = true) {
    try {
      auto p = create ? connect_login_create(s) : connect_and_login(s);
      if (p) return *p;
      log().error("Queue %s: the message switch at %s refused the connection: %s; retrying in %s s", s.queue.c_str(),
                  s.path.c_str(), pp_error(p.error()).c_str(), format_g(retry_interval().get(), 6).c_str());
    } catch (...) {
      log().error("Queue %s: connecting to the message switch at %s failed: %s; retrying in %s s", s.queue.c_str(),
                  s.path.c_str(), current_exn_text().c_str(), format_g(retry_interval().get(), 6).c_str());
    }
    wait_retry();
  }
}

// A fresh connection to the switch, logged in; nullptr, and the reason in
// `fault`, when that fails.
std::shared_ptr<Connection> fresh_connection(const State& s, std::string& fault) {
  try {
    auto c = connect(s.path);
    if (auto r = set_up(c, proto::in::Login{s.token}); !r) {
      fault = "a new connection was refused: " + pp_error(r.error());
      return nullptr;
    }
    return c;
  } catch (...) {
    fault = "a new connection failed: " + current_exn_text();
    return nullptr;
  }
}

// `command` on `c`: the answer's body, or what went wrong (an error answer,
// or a broken connection). `after`: what it left the connection fit for.
tl::expected<std::string, std::string> exchange(const std::shared_ptr<Connection>& c, const proto::in::t& command,
                                                core::connection::After& after) {
  after = core::connection::After::retire;
  try {
    auto r = bounded(c, command, after, [&] { return core::connection::rpc(*c, command, &after); });
    if (r) return std::move(*r);
    return tl::unexpected(pp_error(r.error()));
  } catch (...) {
    return tl::unexpected(current_exn_text());
  }
}

// What became of one attempt of an exchange on the reply connection.
struct Attempt {
  enum Kind {
    done,
    no_queue,  // a reply answered without a message identifier: its queue is missing
    refused,   // an error answer read whole, or a 200 answer to a reply that does not read
    failed,    // the connection fell out of step (and was retired), or no fresh one was made
  } kind = done;
  std::string fault;
};

// What the answer to `command` says of it.
Attempt check_answer(const std::string& answer, const proto::in::t& command) {
  const auto* send = std::get_if<proto::in::Send>(&command);
  if (!send) return {};
  try {
    if (proto::message_id_opt_of_rpc(jsonrpc::of_string(answer))) return {};
    return {Attempt::no_queue, "the switch has no queue " + send->queue};
  } catch (...) {
    return {Attempt::refused, "unreadable answer: " + current_exn_text()};
  }
}

// With s.lock held: `command` on the shared reply connection, after logging
// in a fresh one when the last was retired. An exchange that leaves the
// connection out of step (or not logged in) retires it here, shut down and
// forgotten, so that nobody reads what is left of its answer; an error
// answer read whole leaves it in place.
Attempt attempt_on_shared(State& s, const proto::in::t& command) {
  if (!s.reply) {
    std::string refused;
    auto fresh = fresh_connection(s, refused);
    if (!fresh) return {Attempt::failed, refused};
    s.reply = std::move(fresh);
  }
  core::connection::After after = core::connection::After::retire;
  const auto answer = exchange(s.reply, command, after);
  if (after == core::connection::After::retire) {
    s.reply->disconnect();
    s.reply.reset();
  }
  if (!answer) return {after == core::connection::After::retire ? Attempt::failed : Attempt::refused, answer.error()};
  return check_answer(*answer, command);
}

// One attempt of `command` on the shared reply connection, holding s.lock
// for it alone. The second attempt follows the first at once, later ones
// come after the retry interval; the log and the pause are taken without the
// lock, so other messages' replies go on meanwhile. An attempt waits for a
// reconnection of the poll in progress and then uses the connection it made.
Attempt attempt(State& s, const proto::in::t& command, int number) {
  if (number > 2) wait_retry();
  std::lock_guard guard(s.lock);
  return attempt_on_shared(s, command);
}

// Sends the reply of a request. It is dropped (logged) after kReplyAttempts
// failed attempts, or when an attempt after the first finds its queue
// missing: its caller is gone, or was told that the call failed.
void send_reply(State& s, const proto::message_id& id, const proto::in::t& command) {
  for (int n = 1;; ++n) {
    const auto a = attempt(s, command, n);
    if (a.kind == Attempt::done) return;
    log().error("Queue %s: the reply of message %s failed (attempt %d of %d): %s", s.queue.c_str(),
                id_text(id).c_str(), n, kReplyAttempts, a.fault.c_str());
    if ((a.kind == Attempt::no_queue && n >= 2) || n == kReplyAttempts) {
      log().error("Queue %s: the reply of message %s dropped", s.queue.c_str(), id_text(id).c_str());
      return;
    }
  }
}

// Acknowledges the message; true once the switch has recorded it. Failed
// attempts are tried again until one goes through, since a message left
// unacknowledged is handed over again after a switch restart; an
// acknowledgement the switch refuses kReplyAttempts times (error answers
// read whole) is given up.
bool acknowledge(State& s, const proto::message_id& id) {
  int refusals = 0;
  for (int n = 1;; ++n) {
    const auto a = attempt(s, proto::in::Ack{id}, n);
    if (a.kind == Attempt::done) return true;
    log().error("Queue %s: the acknowledgement of message %s failed (attempt %d): %s", s.queue.c_str(),
                id_text(id).c_str(), n, a.fault.c_str());
    if (a.kind != Attempt::failed && ++refusals == kReplyAttempts) {
      log().error("Queue %s: message %s left unacknowledged", s.queue.c_str(), id_text(id).c_str());
      return false;
    }
  }
}

// Sends `reply` when the message is a request, then acknowledges the
// message, also when the reply was dropped: the request has been carried out.
// True once the acknowledgement is recorded.
bool answer(State& s, const proto::message_id& id, const proto::message::kind& kind, std::string reply) {
  if (const auto* req = std::get_if<proto::message::Request>(&kind)) {
    send_reply(s, id, proto::in::Send{req->reply, {std::move(reply), proto::message::Response{id}}});
  }
  return acknowledge(s, id);
}

bool handle_message(State& s, const proto::message_id& id, proto::message::t& message) {
  std::string out;
  try {
    out = s.process(message.payload);
  } catch (...) {
    out = current_exn_text();
  }
  message.payload.clear();
  return answer(s, id, message.kind, std::move(out));
}

// What a poll does with a message its answer brings.
enum class Claim {
  run,          // carried out
  acknowledge,  // its run ended without its acknowledgement: acknowledged alone
  under_way,    // left to the run under way, which answers and acknowledges it
  done,         // its run ended and was acknowledged: left alone
};

// What becomes of message `id` of a poll's answer; `run` and `acknowledge`
// mark it under way.
Claim claim(State& s, const proto::message_id& id) {
  std::lock_guard g(s.runs_m);
  const auto [it, fresh] = s.runs.try_emplace(id, State::Run::under_way);
  if (fresh) return Claim::run;
  switch (it->second) {
    case State::Run::under_way: return Claim::under_way;
    case State::Run::acknowledged: return Claim::done;
    case State::Run::unacknowledged: break;
  }
  it->second = State::Run::under_way;
  return Claim::acknowledge;
}

// Undoes `claim`'s mark, for a job that will not run.
void unclaim(State& s, const proto::message_id& id, Claim c) noexcept {
  std::lock_guard g(s.runs_m);
  if (c == Claim::run) {
    s.runs.erase(id);
  } else {
    s.runs.find(id)->second = State::Run::unacknowledged;
  }
}

// Records the end of the run of `id`, kept until the next Transfer is sent.
void end_run(State& s, const proto::message_id& id, bool acknowledged) noexcept {
  std::lock_guard g(s.runs_m);
  s.runs.find(id)->second = acknowledged ? State::Run::acknowledged : State::Run::unacknowledged;
}

// Forgets the runs that have ended, as a Transfer is about to be sent: their
// acknowledgements were recorded before it. Those that gave their
// acknowledgement up are forgotten only when `answer_taken` (the position
// has moved past them).
void forget_ended_runs(State& s, bool answer_taken) {
  std::lock_guard g(s.runs_m);
  std::erase_if(s.runs, [&](const auto& r) {
    return r.second == State::Run::acknowledged || (answer_taken && r.second == State::Run::unacknowledged);
  });
}

// A job that carries out message `id` with `f` (true once it is
// acknowledged), then records the end of its run, also when `f` raises.
template <class F>
Workers::Job running_job(State& s, proto::message_id id, F f) {
  return [&s, id = std::move(id), f = std::move(f)]() mutable {
    bool acknowledged = false;
    const auto ended = defer([&] { end_run(s, id, acknowledged); });
    acknowledged = f(id);
  };
}

// The jobs of a Transfer answer, one per message; an oversized message is
// refused (logged; its reply is the refusal's text; acknowledged). A message
// handed over again by a switch restarted with its state gets no run of its
// own while a run of it is under way (that run answers and acknowledges it),
// nor when its run ended after this answer's Transfer was sent: the switch
// recorded the run's acknowledgement after taking the copy, which is left
// alone, or acknowledged alone when the run gave its acknowledgement up.
// When building the jobs raises, the messages this answer claimed are
// released, since none of its jobs will run.
std::vector<Workers::Job> jobs_of(State& s, core::Transfer_reader::Result& got) {
  auto& messages = got.answer.messages;
  std::vector<Workers::Job> jobs;
  jobs.reserve(messages.size());
  std::vector<std::pair<std::size_t, Claim>> claimed;  // the message's index, and the claim
  claimed.reserve(messages.size());                    // so that recording a claim cannot raise
  auto release = defer([&] {
    for (const auto& [i, c] : claimed) unclaim(s, messages[i].first, c);
  });
  auto refused = got.refused.begin();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto& [id, message] = messages[i];
    std::optional<std::size_t> refused_bytes;
    if (refused != got.refused.end() && refused->index == i) refused_bytes = (refused++)->bytes;
    const Claim c = claim(s, id);
    if (c == Claim::run || c == Claim::acknowledge) claimed.emplace_back(i, c);
    if (c == Claim::under_way) {
      log().info("Queue %s: message %s handed over again while it runs: left to that run", s.queue.c_str(),
                 id_text(id).c_str());
      continue;
    }
    if (c == Claim::done) {
      log().info("Queue %s: message %s handed over again after its run ended: left alone", s.queue.c_str(),
                 id_text(id).c_str());
      continue;
    }
    if (c == Claim::acknowledge) {
      log().info("Queue %s: message %s handed over again after its run ended without its acknowledgement: "
                 "acknowledged alone",
                 s.queue.c_str(), id_text(id).c_str());
      jobs.push_back(running_job(s, id, [&s](const proto::message_id& id) { return acknowledge(s, id); }));
      continue;
    }
    if (refused_bytes) {
      const auto limit = static_cast<long long>(max_message_size().get());
      log().error("Queue %s: message %s refused: %zu bytes, over the limit of %lld", s.queue.c_str(),
                  id_text(id).c_str(), *refused_bytes, limit);
      std::string text = Failure("Message too large: " + std::to_string(*refused_bytes) + " bytes, over the limit of " +
                                 std::to_string(limit))
                             .default_text();
      jobs.push_back(running_job(s, id, [&s, kind = std::move(message.kind), text = std::move(text)](
                                            const proto::message_id& id) mutable {
        return answer(s, id, kind, std::move(text));
      }));
      continue;
    }
    jobs.push_back(running_job(s, id, [&s, message = std::move(message)](const proto::message_id& id) mutable {
      return handle_message(s, id, message);
    }));
  }
  release.cancel();
  return jobs;
}

// One poll of the queue from the current position (run by one message thread
// at a time): the jobs of the messages it brought, the position moved past
// them. A failed poll is logged and followed by the retry interval; then,
// unless it was an error answer read whole, both connections are replaced
// under the server lock. No jobs then.
std::vector<Workers::Job> poll_once(State& s) {
  bool create = false;
  if (!s.request) {
    // The last poll's answer said that the connection ends.
    std::string fault;
    s.request = fresh_connection(s, fault);
    if (!s.request) {
      log().error("Queue %s: polling the message switch failed: %s; polling again in %s s", s.queue.c_str(),
                  fault.c_str(), format_g(retry_interval().get(), 6).c_str());
      wait_retry();
      return {};
    }
  }
  try {
    core::Transfer_reader reader(static_cast<std::size_t>(std::max<std::int64_t>(0, max_message_size().get())));
    auto after = core::connection::After::retire;
    const proto::in::t transfer = proto::in::Transfer{{s.position, proto::transfer_timeout, {s.queue}}};
    forget_ended_runs(s, std::exchange(s.answer_taken, false));
    const auto r = bounded(s.request, transfer, after, [&] {
      return core::connection::rpc(*s.request, transfer, [&reader](std::string_view piece) { reader.feed(piece); },
                                   &after);
    });
    if (r) {
      if (after == core::connection::After::retire) {
        // Read whole, but the switch closes the connection after it: the
        // next poll goes on a fresh one.
        s.request->disconnect();
        s.request.reset();
      }
      auto got = reader.finish();
      std::vector<Workers::Job> jobs;
      if (!got.answer.messages.empty()) {
        jobs = jobs_of(s, got);
        s.position = std::move(got.answer.next);
      }
      s.answer_taken = true;
      return jobs;
    }
    if (after == core::connection::After::keep) {
      log().error("Queue %s: polling the message switch failed: %s; polling again in %s s", s.queue.c_str(),
                  pp_error(r.error()).c_str(), format_g(retry_interval().get(), 6).c_str());
      wait_retry();
      return {};
    }
    log().error("Queue %s: polling the message switch failed: %s; reconnecting in %s s", s.queue.c_str(),
                pp_error(r.error()).c_str(), format_g(retry_interval().get(), 6).c_str());
  } catch (...) {
    log().error("Queue %s: polling the message switch failed: %s; reconnecting in %s s", s.queue.c_str(),
                current_exn_text().c_str(), format_g(retry_interval().get(), 6).c_str());
    create = true;
  }
  wait_retry();
  std::lock_guard guard(s.lock);
  Pair pair = reconnect(s, create);
  s.request = std::move(pair.request);
  s.reply = std::move(pair.reply);
  return {};
}

}  // namespace

Setting<std::int64_t>& max_message_threads() {
  static auto* cell = new Setting<std::int64_t>(64);  // read by detached threads: never destroyed
  return *cell;
}

Setting<std::int64_t>& max_message_size() {
  static auto* cell = new Setting<std::int64_t>(16 * 1024 * 1024);  // read by detached threads: never destroyed
  return *cell;
}

Rpc_result<Unit> listen(Process process, const std::string& switch_path, const std::string& queue) {
  auto owned = std::make_unique<State>();
  State* s = owned.get();
  s->process = std::move(process);
  s->path = switch_path;
  s->queue = queue;
  s->token = whoami();
  Rpc_result<Pair> p = connect_login_create(*s);
  while (!p) {
    log().error("Queue %s: the message switch at %s refused the connection: %s; retrying in %s s", queue.c_str(),
                switch_path.c_str(), pp_error(p.error()).c_str(), format_g(retry_interval().get(), 6).c_str());
    wait_retry();
    p = connect_login_create(*s);
  }
  s->request = std::move(p->request);
  s->reply = std::move(p->reply);
  s->workers.start([s] { return poll_once(*s); });
  owned.release();  // from here on the threads keep it
  return Unit{};
}

void shutdown() { failwith("Shutdown is unimplemented"); }

std::string pp_error(const Message_switch& e) {
  if (const auto* q = std::get_if<core::error::Queue_deleted>(&e)) return q->queue;
  return core::pp_error(e);
}

Process process_of_rpcfn(idl::Rpcfn rpcfn) {
  return [rpcfn = std::move(rpcfn)](const std::string& payload) {
    const auto [version, id, call] = jsonrpc::version_id_and_call_of_string(payload);
    return jsonrpc::string_of_response(rpcfn(call), rpc::Value::Int(0), jsonrpc::Version::V1);
  };
}

}  // namespace q4::message_switch_unix::protocol_unix::server
