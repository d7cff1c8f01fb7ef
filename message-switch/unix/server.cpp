#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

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
  // The messages being carried out (processed, answered, acknowledged), at
  // most one per message thread; guarded by running_m.
  std::mutex running_m;
  std::vector<proto::message_id> running;
  Workers workers{[] { return max_message_threads().get(); }};
};

std::string id_text(const proto::message_id& id) { return id.first + "/" + std::to_string(id.second); }

// Runs `exchange`, an exchange of `command` on `c`, under a guard that shuts
// `c` down when it takes longer than the exchange deadline (a Transfer's own
// timeout on top): its read then meets the end of the input. An exchange the
// guard shut down, even as its answer came, retires the connection.
template <class F>
auto bounded(const std::shared_ptr<Connection>& c, const proto::in::t& command, core::connection::After& after,
             F&& exchange) {
  core::Deadline_guard guard(core::exchange_bound(exchange_deadline().get(), command), [c] { c->disconnect(); });
  auto r = exchange();
  if (guard.end()) after = core::connection::After::retire;
  return r;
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

// Acknowledges the message. Failed attempts are tried again until one goes
// through, since a message left unacknowledged is handed over again after a
// switch restart; an acknowledgement the switch refuses kReplyAttempts times
// (error answers read whole) is given up.
void acknowledge(State& s, const proto::message_id& id) {
  int refusals = 0;
  for (int n = 1;; ++n) {
    const auto a = attempt(s, proto::in::Ack{id}, n);
    if (a.kind == Attempt::done) return;
    log().error("Queue %s: the acknowledgement of message %s failed (attempt %d): %s", s.queue.c_str(),
                id_text(id).c_str(), n, a.fault.c_str());
    if (a.kind != Attempt::failed && ++refusals == kReplyAttempts) {
      log().error("Queue %s: message %s left unacknowledged", s.queue.c_str(), id_text(id).c_str());
      return;
    }
  }
}

// Sends `reply` when the message is a request, then acknowledges the
// message, also when the reply was dropped: the request has been carried out.
void answer(State& s, const proto::message_id& id, const proto::message::kind& kind, std::string reply) {
  if (const auto* req = std::get_if<proto::message::Request>(&kind)) {
    send_reply(s, id, proto::in::Send{req->reply, {std::move(reply), proto::message::Response{id}}});
  }
  acknowledge(s, id);
}

void handle_message(State& s, const proto::message_id& id, proto::message::t& message) {
  std::string out;
  try {
    out = s.process(message.payload);
  } catch (...) {
    out = current_exn_text();
  }
  message.payload.clear();
  answer(s, id, message.kind, std::move(out));
}

// Marks `id` as being carried out; false when it is already.
bool start_running(State& s, const proto::message_id& id) {
  std::lock_guard g(s.running_m);
  if (std::find(s.running.begin(), s.running.end(), id) != s.running.end()) return false;
  s.running.push_back(id);
  return true;
}

void stop_running(State& s, const proto::message_id& id) {
  std::lock_guard g(s.running_m);
  s.running.erase(std::find(s.running.begin(), s.running.end(), id));
}

// A job that carries out message `id` and then marks it done.
template <class F>
Workers::Job running_job(State& s, proto::message_id id, F f) {
  return [&s, id = std::move(id), f = std::move(f)]() mutable {
    f(id);
    stop_running(s, id);
  };
}

// The jobs of a Transfer answer, one per message; an oversized message is
// refused (logged; its reply is the refusal's text; acknowledged). A message
// being carried out at the moment (handed over again by a switch restarted
// with its state) gets no job: the run under way answers and acknowledges it.
std::vector<Workers::Job> jobs_of(State& s, core::Transfer_reader::Result& got) {
  std::vector<Workers::Job> jobs;
  jobs.reserve(got.answer.messages.size());
  auto refused = got.refused.begin();
  for (std::size_t i = 0; i < got.answer.messages.size(); ++i) {
    auto& [id, message] = got.answer.messages[i];
    std::optional<std::size_t> refused_bytes;
    if (refused != got.refused.end() && refused->index == i) refused_bytes = (refused++)->bytes;
    if (!start_running(s, id)) {
      log().info("Queue %s: message %s handed over again while it runs: left to that run", s.queue.c_str(),
                 id_text(id).c_str());
      continue;
    }
    if (refused_bytes) {
      const auto limit = static_cast<long long>(max_message_size().get());
      log().error("Queue %s: message %s refused: %zu bytes, over the limit of %lld", s.queue.c_str(),
                  id_text(id).c_str(), *refused_bytes, limit);
      std::string text = Failure("Message too large: " + std::to_string(*refused_bytes) + " bytes, over the limit of " +
                                 std::to_string(limit))
                             .default_text();
      jobs.push_back(running_job(s, std::move(id), [&s, kind = std::move(message.kind), text = std::move(text)](
                                                      const proto::message_id& id) mutable {
        answer(s, id, kind, std::move(text));
      }));
      continue;
    }
    jobs.push_back(running_job(s, std::move(id), [&s, message = std::move(message)](const proto::message_id& id) mutable {
      handle_message(s, id, message);
    }));
  }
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
      if (got.answer.messages.empty()) return {};
      auto jobs = jobs_of(s, got);
      s.position = std::move(got.answer.next);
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
