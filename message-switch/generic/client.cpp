#include "message-switch/generic/client.h"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "brel-idl/lib/debug.h"
#include "message-switch/generic/exchange.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core::make::client {
namespace {

namespace err = error;
using detail::talk;
using reply = Rpc_result<protocol::message::t>;
using reply_cell = detail::cell<reply>;

const debug::Logger& log() {
  static const debug::Logger* l = new debug::Logger(debug::Make("message_switch_client"));  // outlives exit
  return *l;
}

struct id_hash {
  std::size_t operator()(const protocol::message_id& id) const {
    return std::hash<std::string>()(id.first) ^ (std::hash<std::int64_t>()(id.second) << 1);
  }
};

// A lock whose waiters can also be released by a condition (a call's timeout).
class Request_lock {
 public:
  void lock() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  // Wakes one waiter: a woken waiter takes a free lock whatever its
  // condition says, so no other needs waking.
  void unlock() {
    {
      std::lock_guard g(m_);
      held_ = false;
    }
    cv_.notify_one();
  }
  // Takes the lock, or gives false once `give_up` holds; `give_up` is asked
  // again whenever the lock is released or `wake` is called.
  bool lock_unless(const std::function<bool()>& give_up) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_ || give_up(); });
    if (held_) return false;
    held_ = true;
    return true;
  }
  void wake() {
    { std::lock_guard g(m_); }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by m_
};

// The switch went away during a reconnection (as opposed to refusing it).
bool broken(const Message_switch& e) { return std::holds_alternative<err::Failed_to_read_response>(e); }

struct pair_t {
  connection request;
  connection event;
};

// Closes what it opened when a login is refused.
Rpc_result<pair_t> open_pair(Transport& tr, const std::string& address, const std::string& token) {
  auto req = detail::connect_and_login(tr, address, token);
  if (!req) return tl::unexpected(req.error());
  Rpc_result<connection> ev;
  try {
    ev = detail::connect_and_login(tr, address, token);
  } catch (...) {
    tr.disconnect(**req);
    throw;
  }
  if (!ev) {
    tr.disconnect(**req);
    return tl::unexpected(ev.error());
  }
  return pair_t{*req, *ev};
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void report_no_wakener(const protocol::message_id& reply, const protocol::message_id&,
                       const std::vector<protocol::message_id>& waiting) {
  print_line("no wakener for id " + reply.first + ", " + std::to_string(reply.second));
  for (const auto& id : waiting) print_line("  have wakener id " + id.first + ", " + std::to_string(id.second));
}

void pause(Transport& tr) { std::this_thread::sleep_for(std::chrono::duration<double>(tr.retry_interval())); }

}  // namespace

class t {
 public:
  std::shared_ptr<Transport> transport;
  std::string address;
  std::string token;
  Options options;
  std::shared_ptr<Request_lock> lock = std::make_shared<Request_lock>();
  // Written with both the request lock and fields_m held; read with either.
  std::mutex fields_m;
  connection request;
  connection event;
  std::string reply_queue;
  std::mutex wakener_m;  // guards wakener
  std::unordered_map<protocol::message_id, std::shared_ptr<reply_cell>, id_hash> wakener{10};

  // The reply poll; ends only as `Options::poll_never_ends` says.
  Rpc_result<Unit> poll();
  // Request lock held: one attempt.
  Rpc_result<Unit> reconnect();
  // Request lock held: attempts, paused by the retry interval, until one
  // succeeds or (unless the poll never ends) the switch refuses.
  Rpc_result<Unit> reconnect_until_done();
  Rpc_result<Unit> handle(const protocol::message_id& i, const protocol::message::t& m);
  Rpc_result<protocol::message_id> send_once(const std::string& queue, const std::string& body,
                                             const std::shared_ptr<reply_cell>& cell);
  // One exchange on the request connection under the request lock, its
  // answer decoded by `decode`.
  template <class T, class F>
  Rpc_result<T> admin(const protocol::in::t& cmd, F&& decode);
};

Rpc_result<Unit> t::reconnect() {
  connection old_req;
  connection old_ev;
  {
    std::lock_guard g(fields_m);
    old_req = request;
    old_ev = event;
  }
  transport->disconnect(*old_req);
  transport->disconnect(*old_ev);
  auto p = open_pair(*transport, address, token);
  if (!p) return tl::unexpected(p.error());
  // The switch drops a transient queue with the connection that made it.
  auto q = talk(*p->request, protocol::in::CreateTransient{token});
  if (!q) {
    transport->disconnect(*p->request);
    transport->disconnect(*p->event);
    return tl::unexpected(q.error());
  }
  std::lock_guard g(fields_m);
  request = std::move(p->request);
  event = std::move(p->event);
  reply_queue = *q;
  return Unit{};
}

Rpc_result<Unit> t::reconnect_until_done() {
  for (;;) {
    try {
      auto r = reconnect();
      if (r) return r;
      if (!broken(r.error())) {
        if (!options.poll_never_ends) return r;
        log().error("Message-switch client %s: reconnection refused: %s", token.c_str(), pp_error(r.error()).c_str());
      }
    } catch (...) {
      if (!options.poll_never_ends) throw;
      log().warn("Message-switch client %s: reconnecting: %s", token.c_str(), current_exn_text().c_str());
    }
    pause(*transport);
  }
}

Rpc_result<Unit> t::handle(const protocol::message_id& i, const protocol::message::t& m) {
  const auto* resp = std::get_if<protocol::message::Response>(&m.kind);
  if (!resp) return Unit{};
  std::shared_ptr<reply_cell> cell;
  std::vector<protocol::message_id> waiting;
  {
    std::lock_guard g(wakener_m);
    const auto it = wakener.find(resp->id);
    if (it != wakener.end()) {
      cell = it->second;
    } else {
      for (const auto& [id, _] : wakener) waiting.push_back(id);
    }
  }
  // A reply nobody waits for (its call timed out) is acknowledged all the
  // same, so that it does not stay in the reply queue.
  if (!cell) (options.no_wakener ? options.no_wakener : report_no_wakener)(i, resp->id, waiting);
  while (!talk(*event, protocol::in::Ack{i})) {
    pause(*transport);
    if (auto r = reconnect_until_done(); !r) return r;
  }
  if (cell) cell->fill(m);
  return Unit{};
}

Rpc_result<Unit> t::poll() {
  std::optional<std::string> from;
  for (;;) {
    connection ev;
    std::string queue;
    {
      std::lock_guard g(fields_m);
      ev = event;
      queue = reply_queue;
    }
    auto r = talk(*ev, protocol::in::Transfer{{from, protocol::transfer_timeout, {queue}}});
    ev.reset();
    std::optional<protocol::out::transfer> answer;
    if (r) {
      try {
        answer = protocol::out::transfer_of_rpc(jsonrpc::of_string(*r));
      } catch (...) {
        if (!options.poll_never_ends) throw;
        log().warn("Message-switch client %s: unreadable Transfer answer: %s", token.c_str(),
                   current_exn_text().c_str());
      }
    }
    if (!answer) {
      std::lock_guard g(*lock);
      if (auto rc = reconnect_until_done(); !rc) return rc;
      continue;
    }
    if (answer->messages.empty()) continue;
    for (const auto& [i, m] : answer->messages) {
      std::lock_guard g(*lock);
      if (auto h = handle(i, m); !h) return h;
    }
    from = answer->next;
  }
}

Rpc_result<protocol::message_id> t::send_once(const std::string& queue, const std::string& body,
                                              const std::shared_ptr<reply_cell>& cell) {
  if (auto r = talk(*request, protocol::in::CreatePersistent{queue}); !r) return tl::unexpected(r.error());
  const protocol::message::t msg{body, protocol::message::Request{reply_queue}};
  auto r = talk(*request, protocol::in::Send{queue, msg});
  if (!r) return tl::unexpected(r.error());
  const auto got = protocol::message_id_opt_of_rpc(jsonrpc::of_string(*r));
  if (!got) return tl::unexpected(Message_switch{err::Queue_deleted{queue}});
  std::lock_guard g(wakener_m);
  wakener[*got] = cell;
  return *got;
}

template <class T, class F>
Rpc_result<T> t::admin(const protocol::in::t& cmd, F&& decode) {
  Rpc_result<std::string> r;
  {
    std::lock_guard g(*lock);
    r = talk(*request, cmd);
  }
  if (!r) return tl::unexpected(r.error());
  return decode(*r);
}

Rpc_result<std::shared_ptr<t>> connect(std::shared_ptr<Transport> transport, const std::string& address,
                                       Options options) {
  auto c = std::make_shared<t>();
  c->transport = std::move(transport);
  c->address = address;
  c->token = c->transport->whoami();
  c->options = std::move(options);
  (void)log();
  auto p = open_pair(*c->transport, address, c->token);
  if (!p) return tl::unexpected(p.error());
  c->request = p->request;
  c->event = p->event;
  auto q = talk(*c->request, protocol::in::CreateTransient{c->token});
  if (!q) {
    c->transport->disconnect(*c->request);
    c->transport->disconnect(*c->event);
    return tl::unexpected(q.error());
  }
  c->reply_queue = *q;
  std::thread([c] {
    try {
      const auto r = c->poll();
      log().error("Message-switch client %s: the reply poll ended: %s", c->token.c_str(), pp_error(r.error()).c_str());
    } catch (...) {
      log().error("Message-switch client %s: the reply poll ended: %s", c->token.c_str(), current_exn_text().c_str());
    }
  }).detach();
  return c;
}

void disconnect(t& c) {
  connection req;
  connection ev;
  {
    std::lock_guard g(c.fields_m);
    req = c.request;
    ev = c.event;
  }
  c.transport->disconnect(*req);
  c.transport->disconnect(*ev);
}

Rpc_result<std::string> rpc(t& c, const std::string& queue, std::optional<std::int64_t> timeout,
                            const std::string& body) {
  auto cell = std::make_shared<reply_cell>();
  std::unique_ptr<Timer> timer;
  if (timeout) {
    timer = c.transport->run_after(*timeout, [cell, lk = c.lock] {
      cell->fill(tl::unexpected(Message_switch{err::Timeout{}}));
      lk->wake();
    });
  }
  std::optional<protocol::message_id> id;
  for (;;) {
    if (!c.lock->lock_unless([&] { return cell->ready(); })) break;
    Rpc_result<protocol::message_id> posted;
    {
      std::lock_guard g(*c.lock, std::adopt_lock);
      posted = c.send_once(queue, body, cell);
    }
    if (posted) {
      id = *posted;
      break;
    }
    if (std::holds_alternative<err::Queue_deleted>(posted.error())) {
      if (timer) timer->cancel();
      return tl::unexpected(posted.error());
    }
    if (cell->filled_within(c.transport->retry_interval())) break;
  }
  const auto r = cell->read();
  if (id) {
    std::lock_guard g(c.wakener_m);
    c.wakener.erase(*id);
  }
  if (timer) timer->cancel();
  if (!r) return tl::unexpected(r.error());
  return r->payload;
}

namespace {
Unit ignore(const std::string&) { return Unit{}; }
}  // namespace

Rpc_result<protocol::queue_list> list(t& c, const std::string& prefix, protocol::in::mode filter) {
  return c.admin<protocol::queue_list>(protocol::in::List{prefix, filter}, [](const std::string& b) {
    return protocol::queue_list_of_rpc(jsonrpc::of_string(b));
  });
}
Rpc_result<protocol::diagnostics::t> diagnostics(t& c) {
  return c.admin<protocol::diagnostics::t>(protocol::in::Diagnostics{}, [](const std::string& b) {
    return protocol::diagnostics::t_of_rpc(jsonrpc::of_string(b));
  });
}
Rpc_result<protocol::out::trace> trace(t& c, std::int64_t from, double timeout) {
  return c.admin<protocol::out::trace>(protocol::in::Trace{from, timeout}, [](const std::string& b) {
    return protocol::out::trace_of_rpc(jsonrpc::of_string(b));
  });
}
Rpc_result<Unit> ack(t& c, const protocol::message_id& id) { return c.admin<Unit>(protocol::in::Ack{id}, ignore); }
Rpc_result<Unit> destroy(t& c, const std::string& queue) { return c.admin<Unit>(protocol::in::Destroy{queue}, ignore); }
Rpc_result<Unit> shutdown(t& c) { return c.admin<Unit>(protocol::in::Shutdown{}, ignore); }

}  // namespace q4::message_switch_core::make::client
