#include "message-switch/unix/client/client.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "brel-idl/lib/debug.h"
#include "message-switch/unix/protocol_unix.h"
#include "message-switch/unix/scheduler/scheduler.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_unix::protocol_unix::client {
namespace {

namespace core = message_switch_core;
namespace err = core::error;
namespace sched = protocol_unix_scheduler;
using conn_ptr = std::shared_ptr<Connection>;
using reply = Rpc_result<protocol::message::t>;

const debug::Logger& log() {
  static const debug::Logger* l = new debug::Logger(debug::Make("message_switch_client"));
  return *l;
}

// A one-shot result cell; filling again replaces the value.
class ivar {
 public:
  void fill(reply v) {
    std::lock_guard g(m_);
    v_ = std::move(v);
    cv_.notify_one();
  }
  reply read() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return v_.has_value(); });
    return *v_;
  }
  // True when the cell is filled within `seconds`.
  bool filled_within(double seconds) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return v_.has_value(); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<reply> v_;
};

struct id_hash {
  std::size_t operator()(const protocol::message_id& id) const {
    return std::hash<std::string>()(id.first) ^ std::hash<std::int64_t>()(id.second);
  }
};

// A socket failure during an exchange counts as an unreadable answer.
Rpc_result<std::string> talk(const conn_ptr& c, const protocol::in::t& cmd) {
  try {
    return core::connection::rpc(*c, cmd);
  } catch (const Unix_error&) {
    return tl::unexpected(Message_switch{err::Failed_to_read_response{}});
  } catch (const End_of_file&) {
    return tl::unexpected(Message_switch{err::Failed_to_read_response{}});
  }
}

struct pair_t {
  conn_ptr requests;
  conn_ptr events;
};

Rpc_result<pair_t> open_pair(const std::string& path, const std::string& token) {
  pair_t p;
  p.requests = protocol_unix::connect(path);
  if (auto r = talk(p.requests, protocol::in::Login{token}); !r) return tl::unexpected(r.error());
  p.events = protocol_unix::connect(path);
  if (auto r = talk(p.events, protocol::in::Login{token}); !r) return tl::unexpected(r.error());
  return p;
}

// The clock of call timeouts.
std::mutex clock_lock;
bool clock_started = false;  // guarded by clock_lock

sched::handle run_after(std::int64_t seconds, std::function<void()> f) {
  std::lock_guard g(clock_lock);
  if (!clock_started) {
    sched::start();
    clock_started = true;
  }
  return sched::one_shot(sched::Delta{seconds}, "rpc", std::move(f));
}

}  // namespace

class t {
 public:
  std::string path;
  std::string token;
  std::string reply_queue;
  std::mutex lock;  // guards reply_queue, requests, events, waiters and every exchange on requests
  conn_ptr requests;
  conn_ptr events;
  std::unordered_map<protocol::message_id, std::shared_ptr<ivar>, id_hash> waiters{10};

  void event_loop();
  // False when the acknowledgement failed.
  bool handle(const protocol::message_id& i, const protocol::message::t& m);
};

bool t::handle(const protocol::message_id& i, const protocol::message::t& m) {
  const auto* resp = std::get_if<protocol::message::Response>(&m.kind);
  if (!resp) return true;
  std::lock_guard g(lock);
  auto it = waiters.find(resp->id);
  if (it == waiters.end()) {
    std::printf("no wakener for id %s,%lld\n", resp->id.first.c_str(), static_cast<long long>(resp->id.second));
    std::fflush(stdout);
    return true;
  }
  if (!talk(events, protocol::in::Ack{i})) return false;
  it->second->fill(m);
  return true;
}

void t::event_loop() {
  std::optional<std::string> from;
  for (;;) {
    conn_ptr ev;
    std::string queue;
    {
      std::lock_guard g(lock);
      ev = events;
      queue = reply_queue;
    }
    Rpc_result<protocol::out::transfer> got = [&]() -> Rpc_result<protocol::out::transfer> {
      auto r = talk(ev, protocol::in::Transfer{{from, protocol::transfer_timeout, {queue}}});
      if (!r) return tl::unexpected(r.error());
      try {
        return protocol::out::transfer_of_rpc(jsonrpc::of_string(*r));
      } catch (...) {
        return tl::unexpected(Message_switch{err::Failed_to_read_response{}});
      }
    }();
    if (!got) {
      Rpc_result<pair_t> p;
      try {
        p = open_pair(path, token);
      } catch (const Exn&) {
        log().warn("Message-switch client: reconnecting: %s", current_exn_text().c_str());
        std::this_thread::sleep_for(std::chrono::duration<double>(retry_interval()));
        continue;
      }
      // A switch that is going away or coming back may refuse a reconnection:
      // try again after the pause rather than stop delivering replies for good.
      if (!p) {
        log().error("Message-switch client: reconnection failed: %s", pp_error(p.error()).c_str());
        std::this_thread::sleep_for(std::chrono::duration<double>(retry_interval()));
        continue;
      }
      // A restarted switch has lost the transient reply queue: ask for it again.
      auto q = talk(p->requests, protocol::in::CreateTransient{token});
      if (!q) {
        log().error("Message-switch client: reply queue not recreated: %s", pp_error(q.error()).c_str());
        std::this_thread::sleep_for(std::chrono::duration<double>(retry_interval()));
        continue;
      }
      std::lock_guard g(lock);
      reply_queue = *q;
      requests = std::move(p->requests);
      events = std::move(p->events);
      continue;
    }
    if (got->messages.empty()) continue;
    bool all = true;
    for (const auto& [i, m] : got->messages)
      if (!(all = handle(i, m))) break;
    if (all) from = got->next;
  }
}

Rpc_result<std::shared_ptr<t>> connect(const std::string& path) {
  static std::mutex cell_lock;
  static std::shared_ptr<t>* cell = new std::shared_ptr<t>;  // guarded by cell_lock; lives for the process
  std::lock_guard g(cell_lock);
  if (*cell) return *cell;
  auto c = std::make_shared<t>();
  c->path = path;
  c->token = whoami();
  auto p = open_pair(path, c->token);
  if (!p) return tl::unexpected(p.error());
  c->requests = p->requests;
  c->events = p->events;
  auto q = talk(c->requests, protocol::in::CreateTransient{c->token});
  if (!q) return tl::unexpected(q.error());
  c->reply_queue = *q;
  std::thread([c] {
    try {
      c->event_loop();
    } catch (...) {
      log().error("Message-switch client: event thread ended: %s", current_exn_text().c_str());
    }
  }).detach();
  *cell = c;
  return c;
}

void disconnect(t& c) {
  std::lock_guard g(c.lock);
  c.requests->disconnect();
  c.events->disconnect();
}

Rpc_result<std::string> rpc(t& c, const std::string& queue, std::optional<std::int64_t> timeout,
                            const std::string& body) {
  auto cell = std::make_shared<ivar>();
  std::optional<sched::handle> timer;
  if (timeout) timer = run_after(*timeout, [cell] { cell->fill(tl::unexpected(Message_switch{err::Timeout{}})); });
  const auto cancel_timer = [&] {
    if (timer) sched::cancel(*timer);
  };
  protocol::message_id id;
  for (;;) {
    auto posted = [&]() -> Rpc_result<protocol::message_id> {
      std::lock_guard g(c.lock);
      if (auto r = talk(c.requests, protocol::in::CreatePersistent{queue}); !r) return tl::unexpected(r.error());
      const protocol::message::t msg{body, protocol::message::Request{c.reply_queue}};
      auto r = talk(c.requests, protocol::in::Send{queue, msg});
      if (!r) return tl::unexpected(r.error());
      auto got = protocol::message_id_opt_of_rpc(jsonrpc::of_string(*r));
      if (!got) return tl::unexpected(Message_switch{err::Queue_deleted{queue}});
      c.waiters[*got] = cell;
      return *got;
    }();
    if (posted) {
      id = *posted;
      break;
    }
    if (std::holds_alternative<err::Queue_deleted>(posted.error())) {
      cancel_timer();
      return tl::unexpected(posted.error());
    }
    // The pause before the next attempt ends early when the timeout fires.
    if (cell->filled_within(retry_interval())) return tl::unexpected(cell->read().error());
  }
  auto r = cell->read();
  cancel_timer();
  {
    std::lock_guard g(c.lock);
    c.waiters.erase(id);
  }
  if (!r) return tl::unexpected(r.error());
  return r->payload;
}

namespace {
template <class T, class F>
Rpc_result<T> admin(t& c, const protocol::in::t& cmd, F&& decode) {
  Rpc_result<std::string> r;
  {
    std::lock_guard g(c.lock);
    r = talk(c.requests, cmd);
  }
  if (!r) return tl::unexpected(r.error());
  return decode(*r);
}
}  // namespace

Rpc_result<protocol::queue_list> list(t& c, const std::string& prefix, protocol::in::mode filter) {
  return admin<protocol::queue_list>(c, protocol::in::List{prefix, filter},
                                     [](const std::string& b) { return protocol::queue_list_of_rpc(jsonrpc::of_string(b)); });
}
Rpc_result<protocol::diagnostics::t> diagnostics(t& c) {
  return admin<protocol::diagnostics::t>(c, protocol::in::Diagnostics{}, [](const std::string& b) {
    return protocol::diagnostics::t_of_rpc(jsonrpc::of_string(b));
  });
}
Rpc_result<protocol::out::trace> trace(t& c, std::int64_t from, double timeout) {
  return admin<protocol::out::trace>(c, protocol::in::Trace{from, timeout}, [](const std::string& b) {
    return protocol::out::trace_of_rpc(jsonrpc::of_string(b));
  });
}
Rpc_result<Unit> ack(t& c, const protocol::message_id& id) {
  return admin<Unit>(c, protocol::in::Ack{id}, [](const std::string&) { return Unit{}; });
}
Rpc_result<Unit> destroy(t& c, const std::string& queue) {
  return admin<Unit>(c, protocol::in::Destroy{queue}, [](const std::string&) { return Unit{}; });
}
Rpc_result<Unit> shutdown(t& c) {
  return admin<Unit>(c, protocol::in::Shutdown{}, [](const std::string&) { return Unit{}; });
}

}  // namespace q4::message_switch_unix::protocol_unix::client
