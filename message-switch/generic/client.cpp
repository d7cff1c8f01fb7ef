#include "message-switch/generic/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/defer.h"
#include "brel-idl/lib/debug.h"
#include "message-switch/generic/exchange.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core::make::client {
namespace {

namespace err = error;
using detail::After;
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
  // Takes the lock, or gives false once `give_up` holds, also when the lock
  // is free; `give_up` is asked first, and again whenever the lock is
  // released or `wake` is called.
  bool lock_unless(const std::function<bool()>& give_up) {
    std::unique_lock l(m_);
    bool gave_up = false;
    cv_.wait(l, [&] { return (gave_up = give_up()) || !held_; });
    if (gave_up) {
      // A release may have woken this waiter alone: another may take the lock.
      l.unlock();
      cv_.notify_one();
      return false;
    }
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

// A reconnection's failure: to be tried again after the retry interval when
// the switch went away, otherwise the refusal.
Rpc_result<bool> retry_unless_refused(const Message_switch& e) {
  if (broken(e)) return false;
  return tl::unexpected(e);
}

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

class t : public std::enable_shared_from_this<t> {
 public:
  std::shared_ptr<Transport> transport;
  std::string address;
  std::string token;
  Options options;
  std::shared_ptr<Request_lock> lock = std::make_shared<Request_lock>();
  // request and reply_queue: written with both the request lock and fields_m
  // held, read with either. event: used by the poll thread, written by it
  // with fields_m held.
  std::mutex fields_m;
  connection request;  // nullptr once retired, until an exchange logs in a fresh one
  connection event;    // nullptr once retired, until the poll logs in a fresh one
  std::string reply_queue;
  // Requested once the poll has ended: every call under way fails then, and
  // every later one at once (no reply can reach it).
  std::stop_source poll_ended;
  std::mutex wakener_m;  // guards wakener, sending, early, handing_out and held_back
  std::unordered_map<protocol::message_id, std::shared_ptr<reply_cell>, id_hash> wakener{10};
  // While the poll hands out the replies of an answer it has read: a
  // retirement of the request connection meanwhile holds back the failure of
  // the waiters it takes, whose replies may be in that answer, until the
  // answer's replies have reached their calls.
  bool handing_out = false;
  std::vector<std::pair<protocol::message_id, std::shared_ptr<reply_cell>>> held_back;
  // The calls whose Sends are under way: a reply may come before its call
  // has its identifier.
  std::vector<const reply_cell*> sending;
  // Replies that came for no waiter while Sends were under way, kept for
  // their calls until the last of those Sends is answered.
  struct Early {
    protocol::message_id reply;
    protocol::message::t message;
    protocol::message_id answers;
  };
  std::vector<Early> early;

  // The reply poll; ends only as `Options::poll_never_ends` says.
  Rpc_result<Unit> poll();
  // Whether the request connection is missing (retired, not yet replaced).
  bool no_request();
  // With the request lock held:
  // One exchange on the request connection, after putting a fresh one in
  // place (and making the reply queue on it) when the last was retired:
  // `spare` when given (a connection logged in without the lock), otherwise
  // one made with a single connection attempt, which never waits for the
  // switch. An exchange that leaves the connection out of step (or not
  // logged in) retires it; with `remake`, the reply queue is made again at
  // once on a fresh connection (one attempt), otherwise by the next
  // exchange. An error answer read whole leaves both as they are. `after`,
  // when given, is what the exchange left the connection fit for.
  Rpc_result<std::string> on_request(const protocol::in::t& cmd, After* after = nullptr, bool remake = false,
                                     connection* spare = nullptr);
  // Puts `c` (a logged-in connection; when null, one made with a single
  // attempt) in place as the request connection and makes the reply queue on
  // it, after destroying the one the retired connection made if the switch
  // still has it. Failed_to_read_response when the switch cannot be reached.
  Rpc_result<Unit> fresh_request(connection c = nullptr);
  // Shuts `field` (request or event) down and forgets it.
  void retire(connection& field);
  // Retires the request connection; the switch drops the reply queue with
  // it, so every waiting call fails with Failed_to_read_response (once the
  // answer the poll is handing out has been handed out).
  void retire_request();
  // Logs that `n` waiting calls failed as their reply queue went.
  void report_lost(std::size_t n);
  // Brackets the handing out of the replies of an answer the poll has read.
  void begin_handing_out();
  void end_handing_out() noexcept;
  // One attempt, without the request lock but for its exchanges on the
  // request connection: a fresh event connection when the last was retired,
  // then the request connection checked with an idempotent CreateTransient
  // and replaced only when that leaves it out of step (or is missing): a
  // fresh connection is made without the lock, waiting for the switch, and
  // put in place under it. Ok(true) when done,
  // Ok(false) when it is to be tried again (the switch went away, or
  // answered the check with an error), an Error when the switch refused a
  // login or the reply queue.
  Rpc_result<bool> reconnect();
  // Attempts, paused by the retry interval (without the request lock), until
  // one succeeds or (unless the poll never ends) the switch refuses.
  Rpc_result<Unit> reconnect_until_done();
  // Acknowledges a reply on the event connection (in the poll thread).
  Rpc_result<Unit> handle(const protocol::message_id& i, const protocol::message::t& m);
  // Hands `m` to the call waiting for it, if it still waits; else keeps it
  // while Sends are under way, or reports it.
  void deliver(const protocol::message_id& i, const protocol::message::t& m, const protocol::message_id& answers);
  // Reports replies that no call waits for.
  void report(const std::vector<Early>& replies);
  // Once the poll has ended: whether the call of `cell` is to wait for the
  // answer to its Send, as one of the replies kept meanwhile may be its own.
  bool may_claim_early(const reply_cell& cell);
  // With the request lock held: posts a call's request; `spare` as for on_request.
  Rpc_result<protocol::message_id> send_once(const std::string& queue, const std::string& body,
                                             const std::shared_ptr<reply_cell>& cell, connection& spare);
  // One exchange on the request connection under the request lock, its
  // answer decoded by `decode`.
  template <class T, class F>
  Rpc_result<T> admin(const protocol::in::t& cmd, F&& decode);
};

bool t::no_request() {
  std::lock_guard g(fields_m);
  return request == nullptr;
}

Rpc_result<std::string> t::on_request(const protocol::in::t& cmd, After* after, bool remake, connection* spare) {
  if (after) *after = After::retire;
  if (!request) {
    if (auto f = fresh_request(spare ? std::exchange(*spare, nullptr) : nullptr); !f) return tl::unexpected(f.error());
  }
  Rpc_result<std::string> r;
  After a = After::retire;
  try {
    r = detail::talk_within(request, cmd, detail::bound(*transport, cmd), &a);
  } catch (...) {
    retire_request();
    throw;
  }
  if (after) *after = a;
  if (a == After::keep) return r;
  retire_request();
  // The switch dropped the reply queue with the connection: made again now
  // when the switch is there, so that the late replies of the calls just
  // failed are taken and acknowledged. Nobody waits for an absent switch
  // under the request lock: otherwise the next exchange on the request
  // connection, or the poll's reconnection, makes the queue before anything
  // is sent that a reply could answer.
  if (!remake) return r;
  try {
    if (auto f = fresh_request(); !f) {
      log().warn("Message-switch client %s: making the reply queue again: %s", token.c_str(),
                 pp_error(f.error()).c_str());
    }
  } catch (...) {
    log().warn("Message-switch client %s: making the reply queue again: %s", token.c_str(), current_exn_text().c_str());
  }
  return r;
}

Rpc_result<Unit> t::fresh_request(connection c) {
  if (!c) {
    // One attempt: a connect whose wait is already cut short.
    std::stop_source once;
    once.request_stop();
    auto made = detail::connect_and_login(*transport, address, token, once.get_token());
    if (!made) return tl::unexpected(made.error());
    if (!*made) return tl::unexpected(Message_switch{err::Failed_to_read_response{}});
    c = std::move(*made);
  }
  // The switch drops the old queue when it sees the old connection end, which
  // may come after the requests below: a queue made before that would go too.
  auto q = detail::set_up(*transport, c, protocol::in::Destroy{reply_queue});
  if (q) q = detail::set_up(*transport, c, protocol::in::CreateTransient{token});
  if (!q) return tl::unexpected(q.error());
  std::lock_guard g(fields_m);
  request = std::move(c);
  reply_queue = *q;
  return Unit{};
}

void t::retire(connection& field) {
  connection old;
  {
    std::lock_guard g(fields_m);
    old = std::exchange(field, nullptr);
  }
  if (old) transport->disconnect(*old);
}

namespace {
// Fails a waiting call whose reply queue went; true when it had no answer yet.
bool lose(reply_cell& cell) { return cell.fill(tl::unexpected(Message_switch{err::Failed_to_read_response{}})); }
}  // namespace

void t::retire_request() {
  retire(request);
  std::vector<std::shared_ptr<reply_cell>> lost;
  {
    std::lock_guard g(wakener_m);
    for (auto& w : wakener) {
      if (handing_out) {
        held_back.emplace_back(w.first, std::move(w.second));
      } else {
        lost.push_back(std::move(w.second));
      }
    }
    wakener.clear();
  }
  std::size_t failed = 0;
  for (const auto& cell : lost) failed += lose(*cell);
  report_lost(failed);
}

void t::report_lost(std::size_t n) {
  if (n == 0) return;
  log().warn("Message-switch client %s: the request connection failed; %zu waiting calls lost their replies",
             token.c_str(), n);
}

void t::begin_handing_out() {
  std::lock_guard g(wakener_m);
  handing_out = true;
}

void t::end_handing_out() noexcept {
  decltype(held_back) lost;
  {
    std::lock_guard g(wakener_m);
    handing_out = false;
    lost.swap(held_back);
  }
  std::size_t failed = 0;
  for (const auto& w : lost) failed += lose(*w.second);
  try {
    report_lost(failed);
  } catch (...) {
    // The calls have their answer; only the log line is lost.
  }
}

Rpc_result<bool> t::reconnect() {
  if (!event) {
    auto ev = detail::connect_and_login(*transport, address, token);
    if (!ev) return retry_unless_refused(ev.error());
    std::lock_guard g(fields_m);
    event = std::move(*ev);
  }
  {
    std::lock_guard g(*lock);
    if (request) {
      After after = After::retire;
      const auto r = on_request(protocol::in::CreateTransient{token}, &after);
      if (after == After::keep) {
        if (r) return true;
        // The connection, and the reply queue if the switch has it, stay.
        log().warn("Message-switch client %s: checking the reply queue: %s", token.c_str(), pp_error(r.error()).c_str());
        return false;
      }
      // Retired: replaced below.
    }
  }
  // Waits for the switch without the lock; a caller may put a connection in
  // place meanwhile.
  auto c = detail::connect_and_login(*transport, address, token);
  if (!c) return retry_unless_refused(c.error());
  std::lock_guard g(*lock);
  if (request) {
    transport->disconnect(**c);
    return true;
  }
  if (auto f = fresh_request(std::move(*c)); !f) return retry_unless_refused(f.error());
  return true;
}

Rpc_result<Unit> t::reconnect_until_done() {
  for (;;) {
    try {
      auto r = reconnect();
      if (r && *r) return Unit{};
      if (!r) {
        if (!options.poll_never_ends) return tl::unexpected(r.error());
        log().error("Message-switch client %s: reconnection refused: %s", token.c_str(), pp_error(r.error()).c_str());
      }
    } catch (...) {
      if (!options.poll_never_ends) throw;
      log().warn("Message-switch client %s: reconnecting: %s", token.c_str(), current_exn_text().c_str());
    }
    pause(*transport);
  }
}

void t::deliver(const protocol::message_id& i, const protocol::message::t& m, const protocol::message_id& answers) {
  {
    std::lock_guard g(wakener_m);
    std::shared_ptr<reply_cell> cell;
    if (const auto it = wakener.find(answers); it != wakener.end()) {
      cell = it->second;
    } else if (const auto h = std::find_if(held_back.begin(), held_back.end(),
                                           [&](const auto& w) { return w.first == answers; });
               h != held_back.end()) {
      cell = h->second;
    }
    if (cell) {
      if (cell->fill(m)) return;
    } else if (!sending.empty()) {
      early.push_back({i, m, answers});
      return;
    }
  }
  report({{i, m, answers}});
}

void t::report(const std::vector<Early>& replies) {
  for (const auto& r : replies) {
    std::vector<protocol::message_id> waiting;
    {
      std::lock_guard g(wakener_m);
      for (const auto& [id, _] : wakener) waiting.push_back(id);
    }
    (options.no_wakener ? options.no_wakener : report_no_wakener)(r.reply, r.answers, waiting);
  }
}

bool t::may_claim_early(const reply_cell& cell) {
  std::lock_guard g(wakener_m);
  return !early.empty() && std::find(sending.begin(), sending.end(), &cell) != sending.end();
}

Rpc_result<Unit> t::handle(const protocol::message_id& i, const protocol::message::t& m) {
  if (!std::holds_alternative<protocol::message::Response>(m.kind)) return Unit{};
  // Every reply is acknowledged, also one that no caller waits for any more,
  // so that it does not stay in the reply queue. After an error answer read
  // whole the acknowledgement is sent again on the same connection.
  for (After after = After::retire;;) {
    const protocol::in::t ack = protocol::in::Ack{i};
    const bool done = detail::talk_within(event, ack, detail::bound(*transport, ack), &after).has_value();
    if (after == After::retire) retire(event);
    if (!done) pause(*transport);
    // Done, but the switch closes the connection after it: replaced at once.
    if (!event) {
      if (auto r = reconnect_until_done(); !r) return r;
    }
    if (done) return Unit{};
  }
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
    After after = After::retire;
    const protocol::in::t transfer = protocol::in::Transfer{{from, protocol::transfer_timeout, {queue}}};
    auto r = detail::talk_within(ev, transfer, detail::bound(*transport, transfer), &after);
    ev.reset();
    std::optional<protocol::out::transfer> answer;
    if (r) {
      // The replies in the answer are in hand: until they have reached their
      // calls, a retirement of the request connection by another thread holds
      // back the failure of the waiting calls, so that those whose replies
      // are here get them. They reach their calls before anything that can
      // retire the request connection runs in this thread: their
      // acknowledgements and the reconnection below. A reply handed over
      // again (its acknowledgement lost) finds its cell filled, or its waiter
      // gone, and is reported.
      begin_handing_out();
      const auto handed_out = q4::defer([&] { end_handing_out(); });
      try {
        answer = protocol::out::transfer_of_rpc(jsonrpc::of_string(*r));
      } catch (...) {
        if (!options.poll_never_ends) throw;
        log().warn("Message-switch client %s: unreadable Transfer answer: %s", token.c_str(),
                   current_exn_text().c_str());
      }
      if (answer) {
        for (const auto& [i, m] : answer->messages) {
          if (const auto* resp = std::get_if<protocol::message::Response>(&m.kind)) deliver(i, m, resp->id);
        }
      }
    }
    if (!answer) {
      // An answer read whole keeps the event connection: polled again after
      // the retry interval, once the request connection is checked.
      if (after == After::keep) pause(*transport);
      if (after == After::retire) retire(event);
      if (auto rc = reconnect_until_done(); !rc) return rc;
      continue;
    }
    if (after == After::retire) {
      // Read whole, but the switch closes the connection after it: the
      // messages are acknowledged on a fresh one.
      retire(event);
      if (auto rc = reconnect_until_done(); !rc) return rc;
    }
    if (answer->messages.empty()) continue;
    for (const auto& [i, m] : answer->messages) {
      if (auto h = handle(i, m); !h) return h;
    }
    from = answer->next;
  }
}

Rpc_result<protocol::message_id> t::send_once(const std::string& queue, const std::string& body,
                                              const std::shared_ptr<reply_cell>& cell, connection& spare) {
  // A call whose timer fired while it waited for the lock or in an exchange
  // posts nothing more.
  const auto expired = [&] { return cell->ready(); };
  if (expired()) return tl::unexpected(Message_switch{err::Timeout{}});
  if (auto r = on_request(protocol::in::CreatePersistent{queue}, nullptr, true, &spare); !r) {
    return tl::unexpected(r.error());
  }
  if (expired()) return tl::unexpected(Message_switch{err::Timeout{}});
  const protocol::message::t msg{body, protocol::message::Request{reply_queue}};
  After after = After::retire;
  // The reply may reach the poll before this call has its identifier: it is
  // kept for the call until the Send is answered.
  std::optional<protocol::message_id> got;
  {
    std::lock_guard g(wakener_m);
    sending.push_back(cell.get());
  }
  // The reply kept for `got`, if any, fills the cell; otherwise the call
  // waits when its reply queue is still there and the poll goes on. Replies
  // no Send can claim any more are reported.
  const auto end_post = [&] {
    std::vector<Early> unclaimed;
    {
      std::lock_guard g(wakener_m);
      std::erase(sending, cell.get());
      const auto it = got ? std::find_if(early.begin(), early.end(), [&](const Early& e) { return e.answers == *got; })
                          : early.end();
      if (it != early.end()) {
        // A call that has gone (its timer fired) leaves the reply unclaimed.
        if (!cell->fill(it->message)) unclaimed.push_back(std::move(*it));
        early.erase(it);
      } else if (poll_ended.stop_requested()) {
        // The poll ended while the Send was under way, and no reply it kept
        // was this call's: none can come any more.
        cell->fill(tl::unexpected(poll_ended_error()));
      } else if (got && after == After::keep && !cell->ready()) {
        // A call whose timer fired meanwhile has gone: its late reply finds no waiter.
        wakener[*got] = cell;
      }
      if (sending.empty()) {
        for (auto& e : early) unclaimed.push_back(std::move(e));
        early.clear();
      }
    }
    report(unclaimed);
  };
  auto on_exception = q4::defer(end_post);
  auto r = on_request(protocol::in::Send{queue, msg}, &after, true);
  if (r) got = protocol::message_id_opt_of_rpc(jsonrpc::of_string(*r));
  on_exception.cancel();
  end_post();
  if (!r) return tl::unexpected(r.error());
  if (!got) return tl::unexpected(Message_switch{err::Queue_deleted{queue}});
  if (after == After::retire) {
    // Accepted, but the request connection, and the reply queue with it, went
    // after the answer: the call fails as the waiting ones did (unless its
    // reply came first), and a later reply finds no waiter.
    cell->fill(tl::unexpected(Message_switch{err::Failed_to_read_response{}}));
  }
  return *got;
}

template <class T, class F>
Rpc_result<T> t::admin(const protocol::in::t& cmd, F&& decode) {
  Rpc_result<std::string> r;
  {
    std::lock_guard g(*lock);
    r = on_request(cmd);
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
  auto q = detail::set_up(*c->transport, c->request, protocol::in::CreateTransient{c->token});
  if (!q) {
    c->transport->disconnect(*c->event);
    return tl::unexpected(q.error());
  }
  c->reply_queue = *q;
  std::thread([c] {
    std::string why;
    try {
      why = pp_error(c->poll().error());
    } catch (...) {
      why = current_exn_text();
    }
    // No reply can reach a call any more.
    c->poll_ended.request_stop();
    try {
      log().error("Message-switch client %s: the reply poll ended: %s", c->token.c_str(), why.c_str());
    } catch (...) {
      // Nowhere to report it.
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
  if (req) c.transport->disconnect(*req);
  if (ev) c.transport->disconnect(*ev);
}

namespace {

// Posts a call's request, retrying as `rpc` says, until it is posted (its
// waiter registered), the call's cell is filled (its timer fired, or the
// request connection went with the answer) or the switch no longer has the
// queue (the cell is then filled with Queue_deleted).
void post(t& c, const std::string& queue, const std::string& body, const std::shared_ptr<reply_cell>& cell,
          std::stop_token stop) {
  for (;;) {
    if (cell->ready()) return;  // the call has its answer: its timeout, or the end of the poll
    Rpc_result<protocol::message_id> posted;
    // A missing request connection is replaced by a connection made here,
    // without the lock, so that waiting for the switch holds up nobody.
    connection spare;
    if (c.no_request()) {
      auto made = detail::connect_and_login(*c.transport, c.address, c.token, stop);
      if (made && !*made) return;  // the timer fired
      if (made) {
        spare = std::move(*made);
      } else {
        posted = tl::unexpected(made.error());
      }
    }
    if (posted) {  // nothing failed so far
      if (!c.lock->lock_unless([&] { return cell->ready(); })) {
        if (spare) c.transport->disconnect(*spare);
        return;
      }
      std::lock_guard g(*c.lock, std::adopt_lock);
      posted = c.send_once(queue, body, cell, spare);
    }
    // Not needed: a connection was put in place meanwhile.
    if (spare) c.transport->disconnect(*spare);
    if (posted) return;
    if (std::holds_alternative<err::Queue_deleted>(posted.error())) {
      cell->fill(tl::unexpected(posted.error()));
      return;
    }
    if (cell->filled_within(c.transport->retry_interval())) return;
  }
}

}  // namespace

Message_switch poll_ended_error() {
  return Message_switch{err::Msg{"The reply poll of the message-switch client has ended"}};
}

Rpc_result<std::string> rpc(t& c, const std::string& queue, std::optional<std::int64_t> timeout,
                            const std::string& body) {
  auto cell = std::make_shared<reply_cell>();
  std::stop_source expired;  // cuts short a connect of this call that waits for the switch
  // Once the poll has ended no reply can come: the call fails then wherever
  // it is (inside an exchange, once that exchange ends), and at once when the
  // poll had ended before it began; but a call whose Send is under way while
  // the poll keeps replies that came before their Sends were answered waits
  // for that answer, and takes its reply when one of them is its own.
  const std::stop_callback on_poll_end(c.poll_ended.get_token(), [&] {
    if (c.may_claim_early(*cell)) return;
    cell->fill(tl::unexpected(poll_ended_error()));
    expired.request_stop();
    c.lock->wake();
  });
  if (cell->ready()) return tl::unexpected(cell->read().error());
  std::unique_ptr<Timer> timer;
  // What the posting raised, when it runs in a thread of its own.
  auto raised = std::make_shared<detail::cell<std::exception_ptr>>();
  if (timeout) {
    timer = c.transport->run_after(*timeout, [cell, lk = c.lock, expired]() mutable {
      cell->fill(tl::unexpected(Message_switch{err::Timeout{}}));
      expired.request_stop();
      lk->wake();
    });
    // A timed call leaves at its timeout wherever the posting is, also
    // inside an exchange: the posting goes on in a thread of its own, which
    // finishes the exchange (each bounded by the exchange deadline) and
    // registers no waiter for a call that has gone.
    std::thread([self = c.shared_from_this(), queue, body, cell, raised, stop = expired.get_token()] {
      try {
        post(*self, queue, body, cell, stop);
      } catch (...) {
        raised->fill(std::current_exception());
        // Seen by the caller once it reads the cell, unless it has gone.
        if (!cell->fill(tl::unexpected(Message_switch{err::Failed_to_read_response{}}))) {
          try {
            log().warn("Message-switch client %s: posting a call that has gone: %s", self->token.c_str(),
                       current_exn_text().c_str());
          } catch (...) {
            // Nowhere to report it.
          }
        }
      }
    }).detach();
  } else {
    post(c, queue, body, cell, expired.get_token());
  }
  const auto r = cell->read();
  {
    std::lock_guard g(c.wakener_m);
    // A retired request connection took the waiter already; a later call may
    // have the same identifier from a restarted switch.
    std::erase_if(c.wakener, [&](const auto& w) { return w.second == cell; });
  }
  if (timer) timer->cancel();
  if (raised->ready() && !r && std::holds_alternative<err::Failed_to_read_response>(r.error())) {
    std::rethrow_exception(raised->read());
  }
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
