#include <chrono>
#include <thread>

#include "base/numbers.h"
#include "brel-idl/lib/debug.h"
#include "message-switch/unix/protocol_unix.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_unix::protocol_unix::server {

namespace {

namespace core = message_switch_core;
namespace proto = core::protocol;

const debug::Logger& log() {
  static const debug::Logger& logger = *new debug::Logger(debug::Make("message_switch"));  // outlives exit
  return logger;
}

struct Pair {
  std::shared_ptr<Connection> request;
  std::shared_ptr<Connection> reply;
};

// Shared by the polling thread and the message threads; lives as long as they do.
struct State {
  Process process;
  std::string path;
  std::string queue;
  std::string token;
  std::mutex lock;  // one exchange at a time on the reply connection; held over reconnections
};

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

void handle_message(const std::shared_ptr<State>& s, const std::shared_ptr<Connection>& reply,
                    const proto::message_id& id, const proto::message::t& message) {
  std::string out;
  try {
    out = s->process(message.payload);
  } catch (...) {
    out = current_exn_text();
  }
  if (const auto* req = std::get_if<proto::message::Request>(&message.kind)) {
    std::lock_guard guard(s->lock);
    (void)core::connection::rpc(*reply, proto::in::Send{req->reply, {std::move(out), proto::message::Response{id}}});
  }
  std::lock_guard guard(s->lock);
  (void)core::connection::rpc(*reply, proto::in::Ack{id});
}

void start_message_thread(std::shared_ptr<State> s, std::shared_ptr<Connection> reply, proto::message_id id,
                          proto::message::t message) {
  std::thread([s = std::move(s), reply = std::move(reply), id = std::move(id), message = std::move(message)] {
    try {
      handle_message(s, reply, id, message);
    } catch (...) {
      log().error("Queue %s: reply to message %s/%lld failed: %s", s->queue.c_str(), id.first.c_str(),
                  static_cast<long long>(id.second), current_exn_text().c_str());
    }
  }).detach();
}

void poll(const std::shared_ptr<State>& s, Pair pair) {
  std::optional<std::string> position;
  while (true) {
    bool create = false;
    try {
      auto r = core::connection::rpc(
          *pair.request, proto::in::Transfer{{position, proto::transfer_timeout, {s->queue}}});
      if (r) {
        const auto answer = proto::out::transfer_of_rpc(jsonrpc::of_string(*r));
        if (answer.messages.empty()) continue;
        for (const auto& [id, message] : answer.messages) start_message_thread(s, pair.reply, id, message);
        position = answer.next;
        continue;
      }
    } catch (...) {
      log().error("Queue %s: polling the message switch failed: %s", s->queue.c_str(), current_exn_text().c_str());
      create = true;
    }
    std::lock_guard guard(s->lock);
    pair = reconnect(*s, create);
  }
}

}  // namespace

Rpc_result<Unit> listen(Process process, const std::string& switch_path, const std::string& queue) {
  auto s = std::make_shared<State>();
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
  std::thread([s, pair = std::move(*p)]() mutable {
    try {
      poll(s, std::move(pair));
    } catch (...) {
      log().error("Queue %s: the polling thread ended: %s", s->queue.c_str(), current_exn_text().c_str());
    }
  }).detach();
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
