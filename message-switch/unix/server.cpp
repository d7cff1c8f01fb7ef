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

// Failed exchanges a reply or an acknowledgement gets before it is given up.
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
  Workers workers{[] { return max_message_threads().get(); }};
};

std::string id_text(const proto::message_id& id) { return id.first + "/" + std::to_string(id.second); }

Rpc_result<Pair> connect_and_login(const State& s) {
  Pair p;
  p.request = connect(s.path);
  if (auto r = core::connection::rpc(*p.request, proto::in::Login{s.token}); !r) return tl::unexpected(r.error());
  p.reply = connect(s.path);
  if (auto r = core::connection::rpc(*p.reply, proto::in::Login{s.token}); !r) return tl::unexpected(r.error());
  if (auto r = core::connection::rpc(*p.request, proto::in::Login{s.token}); !r) return tl::unexpected(r.error());
  return p;
}

Rpc_result<Pair> connect_login_create(const State& s) {
  auto p = connect_and_login(s);
  if (!p) return p;
  if (auto r = core::connection::rpc(*p->request, proto::in::CreatePersistent{s.queue}); !r) {
    return tl::unexpected(r.error());
  }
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
std::shared_ptr<Connection> fresh_reply_connection(const State& s, std::string& fault) {
  try {
    auto c = connect(s.path);
    if (auto r = core::connection::rpc(*c, proto::in::Login{s.token}); !r) {
      fault = "a new reply connection was refused: " + pp_error(r.error());
      return nullptr;
    }
    return c;
  } catch (...) {
    fault = "a new reply connection failed: " + current_exn_text();
    return nullptr;
  }
}

// `command` on `c`: the answer's body, or what went wrong (an error answer,
// or a broken connection).
tl::expected<std::string, std::string> exchange(Connection& c, const proto::in::t& command) {
  try {
    auto r = core::connection::rpc(c, command);
    if (r) return std::move(*r);
    return tl::unexpected(pp_error(r.error()));
  } catch (...) {
    return tl::unexpected(current_exn_text());
  }
}

// What is wrong with the answer to a reply: nullopt when the switch gave the
// reply an identifier.
std::optional<std::string> refused_reply(const std::string& answer, const proto::in::t& command) {
  const auto* send = std::get_if<proto::in::Send>(&command);
  if (!send) return std::nullopt;
  try {
    if (proto::message_id_opt_of_rpc(jsonrpc::of_string(answer))) return std::nullopt;
    return "the switch has no queue " + send->queue;
  } catch (...) {
    return "unreadable answer: " + current_exn_text();
  }
}

// With s.lock held: `command` on the shared reply connection, after logging
// in a fresh one when the last failure retired it. The connection of an
// exchange that fails is retired here, shut down and forgotten, so that
// nobody reads what is left of its answer. A reply whose answer gives no
// identifier (its queue is missing) or does not read fails too, the
// connection kept. nullopt when it succeeds, otherwise what went wrong (an
// error answer, a broken connection, a refused reply, or no fresh connection).
std::optional<std::string> attempt_on_shared(State& s, const proto::in::t& command) {
  if (!s.reply) {
    std::string refused;
    auto fresh = fresh_reply_connection(s, refused);
    if (!fresh) return refused;
    s.reply = std::move(fresh);
  }
  const auto answer = exchange(*s.reply, command);
  if (!answer) {
    s.reply->disconnect();
    s.reply.reset();
    return answer.error();
  }
  return refused_reply(*answer, command);
}

// `command` on the shared reply connection, holding s.lock for each attempt
// alone: a failed one is tried again (on a fresh connection when the failure
// retired it), at once the first time and after the retry interval later on,
// and the log and the pause are taken without the lock, so other messages'
// replies go on meanwhile. An attempt waits for a reconnection of the poll in
// progress and then uses the connection it made. false once kReplyAttempts
// attempts failed.
bool on_reply_connection(State& s, const proto::in::t& command, const char* what, const proto::message_id& id) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 2) wait_retry();
    std::optional<std::string> fault;
    {
      std::lock_guard guard(s.lock);
      fault = attempt_on_shared(s, command);
      if (!fault) return true;
    }
    log().error("Queue %s: the %s of message %s failed (attempt %d of %d): %s", s.queue.c_str(), what,
                id_text(id).c_str(), attempt, kReplyAttempts, fault->c_str());
    if (attempt == kReplyAttempts) return false;
  }
}

// Sends `reply` when the message is a request, then acknowledges it; a
// request whose reply cannot be sent stays unacknowledged.
void answer(State& s, const proto::message_id& id, const proto::message::kind& kind, std::string reply) {
  if (const auto* req = std::get_if<proto::message::Request>(&kind)) {
    if (!on_reply_connection(s, proto::in::Send{req->reply, {std::move(reply), proto::message::Response{id}}},
                             "reply", id)) {
      log().error("Queue %s: message %s left unacknowledged", s.queue.c_str(), id_text(id).c_str());
      return;
    }
  }
  (void)on_reply_connection(s, proto::in::Ack{id}, "acknowledgement", id);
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

// The jobs of a Transfer answer, one per message; an oversized message is
// refused (logged; its reply is the refusal's text; acknowledged).
std::vector<Workers::Job> jobs_of(State& s, core::Transfer_reader::Result& got) {
  std::vector<Workers::Job> jobs;
  jobs.reserve(got.answer.messages.size());
  auto refused = got.refused.begin();
  for (std::size_t i = 0; i < got.answer.messages.size(); ++i) {
    auto& [id, message] = got.answer.messages[i];
    if (refused != got.refused.end() && refused->index == i) {
      const auto limit = static_cast<long long>(max_message_size().get());
      log().error("Queue %s: message %s refused: %zu bytes, over the limit of %lld", s.queue.c_str(),
                  id_text(id).c_str(), refused->bytes, limit);
      std::string text = Failure("Message too large: " + std::to_string(refused->bytes) + " bytes, over the limit of " +
                                 std::to_string(limit))
                             .default_text();
      jobs.emplace_back([&s, id = std::move(id), kind = std::move(message.kind), text = std::move(text)]() mutable {
        answer(s, id, kind, std::move(text));
      });
      ++refused;
      continue;
    }
    jobs.emplace_back([&s, id = std::move(id), message = std::move(message)]() mutable {
      handle_message(s, id, message);
    });
  }
  return jobs;
}

// One poll of the queue from the current position (run by one message thread
// at a time): the jobs of the messages it brought, the position moved past
// them. A failed poll is logged, and after the retry interval both
// connections are replaced under the server lock; no jobs then.
std::vector<Workers::Job> poll_once(State& s) {
  bool create = false;
  try {
    core::Transfer_reader reader(static_cast<std::size_t>(std::max<std::int64_t>(0, max_message_size().get())));
    const auto r =
        core::connection::rpc(*s.request, proto::in::Transfer{{s.position, proto::transfer_timeout, {s.queue}}},
                              [&reader](std::string_view piece) { reader.feed(piece); });
    if (r) {
      auto got = reader.finish();
      if (got.answer.messages.empty()) return {};
      auto jobs = jobs_of(s, got);
      s.position = std::move(got.answer.next);
      return jobs;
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
