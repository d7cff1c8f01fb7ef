// An in-memory transport for the generic client and server: its links speak
// to a small switch held in the transport (queues, Send, Transfer, Ack,
// logins, List, Destroy, an empty Trace), and the test injects faults: connects that raise or wait, and the
// next exchange of a given command failing its write or read, cut short by the
// end of input, answered with an error status (a refusal, or "not logged in")
// or (Send) with no identifier.
// As the stand-in switch does, a transient queue belongs to the link that
// made it and goes, with its messages, when that link is shut down.
// Timers do not run on their own: the test fires them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "base/numbers.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/connection.h"
#include "message-switch/generic/transport.h"

namespace q4::test {

namespace mk = message_switch_core::make;
namespace proto = message_switch_core::protocol;

enum class Fault {
  none,           // goes through (to let earlier exchanges pass)
  write_error,    // the request's write raises Unix_error
  read_error,     // the answer's first read raises Unix_error
  cut,            // the link meets the end of input instead of the answer, and stays so
  refuse,         // answered 500, with a body
  not_logged_in,  // answered 404 "Please log in.", as a connection that has not logged in
  no_id,          // (Send) answered with no message identifier, as for a deleted queue
  closes,         // carried out and answered with "connection: close", then the link is shut
  stall,          // carried out, and answered once release() is called (or the link is shut)
};

// The index of command C in proto::in::t.
template <class C>
std::size_t command_kind() {
  return proto::in::t{C{}}.index();
}

class Fake_transport final : public mk::Transport, public std::enable_shared_from_this<Fake_transport> {
 public:
  explicit Fake_transport(std::string token = "fake-client") : token_(std::move(token)) {}

  // Faults. `fail_next<C>(f, n, who)`: the next n exchanges of command C on
  // a link logged in as `who` (any link when empty) meet f, after the faults
  // of C set before. An exchange takes its fault when its request is written;
  // a Transfer that took none then, and waits, takes one set meanwhile (other
  // than write_error) when its answer is due: the messages it found stay
  // queued.
  template <class C>
  void fail_next(Fault f, int times = 1, const std::string& who = "") {
    std::lock_guard g(m_);
    for (int i = 0; i < times; ++i) faults_.push_back({command_kind<C>(), f, who});
  }
  // The connect after the next `skip` ones raises Unix_error(ECONNREFUSED).
  void fail_connect(int skip = 0) {
    std::lock_guard g(m_);
    failing_connects_.push_back(attempts_ + 1 + skip);
  }
  // Shuts every open link down, as a switch dropping its connections.
  void close_links() {
    std::vector<std::shared_ptr<Fake_link>> links;
    {
      std::lock_guard g(m_);
      links = live_links();
    }
    for (auto& l : links) l->shut_down();
  }
  // While held, connect waits (until released, or its stop is requested);
  // open links are left alone.
  void hold_connects(bool held) {
    {
      std::lock_guard g(m_);
      held_ = held;
    }
    cv_.notify_all();
  }
  // The answers held by Fault::stall go now: those of the exchanges received
  // so far, also when they have not begun to wait.
  void release() {
    {
      std::lock_guard g(m_);
      ++releases_;
    }
    cv_.notify_all();
  }
  // The waiting Transfers answer now, as when their timeout passes: those
  // received so far, also when they have not begun to wait.
  void expire_transfers() {
    {
      std::lock_guard g(m_);
      ++expiries_;
    }
    cv_.notify_all();
  }
  // While down, connect waits (until up again, or its stop is requested) and
  // every open link is shut down.
  void set_down(bool down) {
    std::vector<std::shared_ptr<Fake_link>> links;
    {
      std::lock_guard g(m_);
      down_ = down;
      if (down) links = live_links();
    }
    cv_.notify_all();
    for (auto& l : links) l->shut_down();
  }

  // Observations.
  // Calls of connect, those that raise or wait included.
  int attempts() {
    std::lock_guard g(m_);
    return attempts_;
  }
  int opened() {
    std::lock_guard g(m_);
    return static_cast<int>(links_.size());
  }
  // Distinct links given to disconnect.
  int disconnected() {
    std::lock_guard g(m_);
    return static_cast<int>(disconnected_.size());
  }
  // Links still held by someone.
  int live() {
    std::lock_guard g(m_);
    return static_cast<int>(live_links().size());
  }
  // The paths of the commands received, in order, each after its link's
  // number ("2 /login/fake-client").
  std::vector<std::string> commands() {
    std::lock_guard g(m_);
    return commands_;
  }
  // Exchanges of command C received, on links logged in as `who` (any when empty).
  template <class C>
  int count(const std::string& who = "") {
    std::lock_guard g(m_);
    return static_cast<int>(std::count_if(kinds_.begin(), kinds_.end(), [&](const auto& k) {
      return k.first == command_kind<C>() && (who.empty() || k.second == who);
    }));
  }
  // Whether the switch has `queue`.
  bool exists(const std::string& queue) {
    std::lock_guard g(m_);
    return find(queue) != nullptr;
  }
  // The messages waiting in `queue` (empty when there is no such queue).
  std::vector<std::pair<proto::message_id, proto::message::t>> contents(const std::string& queue) {
    std::lock_guard g(m_);
    auto* q = find(queue);
    return q ? std::vector(q->messages.begin(), q->messages.end())
             : std::vector<std::pair<proto::message_id, proto::message::t>>{};
  }
  // Timers scheduled and neither fired nor cancelled.
  int pending_timers() {
    std::lock_guard g(m_);
    return static_cast<int>(std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return !t->done; }));
  }
  // Runs the pending timers in the calling thread.
  void fire_timers() {
    std::vector<std::shared_ptr<Timer_state>> due;
    {
      std::lock_guard g(m_);
      for (auto& t : timers_)
        if (!t->done) {
          t->done = true;
          due.push_back(t);
        }
    }
    for (auto& t : due) t->f();
  }
  // A persistent queue, as another client's CreatePersistent would make.
  void create_queue(const std::string& name) {
    std::lock_guard g(m_);
    create(name, 0);
  }
  // A message put straight into `queue` (made persistent when missing).
  proto::message_id post(const std::string& queue, proto::message::t m) {
    std::lock_guard g(m_);
    auto id = enqueue(queue, std::move(m));
    cv_.notify_all();
    return id;
  }
  // A message sent to `queue` as another client's Send would: nullopt, and
  // nothing queued, when there is no such queue.
  std::optional<proto::message_id> send(const std::string& queue, proto::message::t m) {
    std::lock_guard g(m_);
    if (!find(queue)) return std::nullopt;
    auto id = enqueue(queue, std::move(m));
    cv_.notify_all();
    return id;
  }

  // mk::Transport
  std::string whoami() override { return token_; }
  mk::connection connect(const std::string&, std::stop_token stop) override;
  void disconnect(mk::Link& c) override {
    {
      std::lock_guard g(m_);
      if (std::find(disconnected_.begin(), disconnected_.end(), &c) == disconnected_.end()) disconnected_.push_back(&c);
    }
    c.shut_down();
  }
  std::unique_ptr<mk::Timer> run_after(std::int64_t, std::function<void()> f) override {
    auto t = std::make_shared<Timer_state>();
    t->f = std::move(f);
    std::lock_guard g(m_);
    timers_.push_back(t);
    return std::make_unique<Fake_timer>(shared_from_this(), t);
  }
  double retry_interval() override { return 0.01; }
  double exchange_deadline() override {
    std::lock_guard g(m_);
    return deadline_;
  }
  void set_exchange_deadline(double seconds) {
    std::lock_guard g(m_);
    deadline_ = seconds;
  }

 private:
  struct Queue {
    std::string name;
    int owner = 0;  // the link that made a transient queue; 0 for a persistent one
    std::deque<std::pair<proto::message_id, proto::message::t>> messages;
  };
  struct Pending_fault {
    std::size_t kind;
    Fault fault;
    std::string who;
  };
  struct Timer_state {
    std::function<void()> f;
    bool done = false;  // guarded by the transport's m_
  };
  class Fake_timer final : public mk::Timer {
   public:
    Fake_timer(std::shared_ptr<Fake_transport> tr, std::shared_ptr<Timer_state> t)
        : tr_(std::move(tr)), t_(std::move(t)) {}
    void cancel() override {
      std::lock_guard g(tr_->m_);
      t_->done = true;
    }

   private:
    std::shared_ptr<Fake_transport> tr_;
    std::shared_ptr<Timer_state> t_;
  };

  // A link: a request is taken whole from its one write; the answer is made
  // when the exchange first reads, and a Transfer waits there for messages.
  class Fake_link final : public mk::Link {
   public:
    Fake_link(Fake_transport& tr, int number) : tr_(tr), number_(number) {}
    std::optional<std::string> read_line() override {
      if (!answer_ready()) return std::nullopt;
      const auto end = out_.find("\r\n");
      if (end == std::string::npos) {
        out_.clear();
        return std::nullopt;
      }
      std::string line = out_.substr(0, end);
      out_.erase(0, end + 2);
      return line;
    }
    std::string read(std::size_t n) override {
      if (!answer_ready()) return "";
      std::string piece = out_.substr(0, n);
      out_.erase(0, piece.size());
      return piece;
    }
    void write(std::string_view data) override { tr_.receive(*this, std::string(data)); }
    void flush() override {}
    bool holds_unread_input() override { return !out_.empty(); }
    void shut_down() noexcept override {
      {
        std::lock_guard g(tr_.m_);
        shut_ = true;
        std::erase_if(tr_.queues_, [&](const Queue& q) { return q.owner == number_; });
      }
      tr_.cv_.notify_all();
    }

   private:
    friend class Fake_transport;
    // Makes the pending answer; false at end of input.
    bool answer_ready() {
      if (out_.empty() && request_) out_ = tr_.answer(*this);
      return !out_.empty();
    }

    Fake_transport& tr_;
    const int number_;
    std::optional<proto::in::t> request_;  // used by the exchange's thread only
    std::optional<Fault> fault_;           // of request_
    int releases_seen_ = 0;                // releases_ when request_ came; guarded by tr_.m_
    int expiries_seen_ = 0;                // expiries_ then; guarded by tr_.m_
    std::string token_;                    // of its last login; guarded by tr_.m_
    std::string out_;                      // the answer's unread bytes
    bool shut_ = false;                    // guarded by tr_.m_
  };

  // Locked.
  std::vector<std::shared_ptr<Fake_link>> live_links() {
    std::vector<std::shared_ptr<Fake_link>> out;
    for (auto& w : links_)
      if (auto l = w.lock()) out.push_back(std::move(l));
    return out;
  }
  Queue* find(const std::string& name) {
    auto it = std::find_if(queues_.begin(), queues_.end(), [&](const Queue& q) { return q.name == name; });
    return it == queues_.end() ? nullptr : &*it;
  }
  Queue& create(const std::string& name, int owner) {
    if (auto* q = find(name)) return *q;
    queues_.push_back({name, owner, {}});
    return queues_.back();
  }
  proto::message_id enqueue(const std::string& queue, proto::message::t m) {
    auto& q = create(queue, 0);
    // As on the switch, no identifier is given twice, not even in a queue made
    // again after its owner went: an acknowledgement that comes late then
    // takes nothing that came since.
    proto::message_id id{queue, ++last_id_};
    q.messages.emplace_back(id, std::move(m));
    order_.push_back(id);
    return id;
  }

  // Locked: the first fault set for command `kind` on a link logged in as
  // `who`; when `answering`, none if that is a write_error.
  std::optional<Fault> take_fault(std::size_t kind, const std::string& who, bool answering) {
    auto it = std::find_if(faults_.begin(), faults_.end(),
                           [&](auto& f) { return f.kind == kind && (f.who.empty() || f.who == who); });
    if (it == faults_.end() || (answering && it->fault == Fault::write_error)) return std::nullopt;
    const Fault f = it->fault;
    faults_.erase(it);
    return f;
  }

  void receive(Fake_link& l, const std::string& bytes) {
    const auto head_end = bytes.find("\r\n\r\n");
    const std::string line = bytes.substr(0, bytes.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    // The names the tests use need no percent-encoding.
    const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string body = bytes.substr(head_end + 4);
    auto cmd = proto::in::of_request(body, method == "POST" ? proto::Method::POST : proto::Method::GET, path);
    if (!cmd) failwith("fake switch: unknown request " + line);
    std::optional<Fault> fault;
    {
      std::lock_guard g(m_);
      commands_.push_back(std::to_string(l.number_) + " " + path);
      if (const auto* login = std::get_if<proto::in::Login>(&*cmd)) l.token_ = login->token;
      kinds_.emplace_back(cmd->index(), l.token_);
      fault = take_fault(cmd->index(), l.token_, false);
      l.releases_seen_ = releases_;
      l.expiries_seen_ = expiries_;
    }
    if (fault == Fault::write_error) throw Unix_error(EPIPE, "write");
    l.request_ = std::move(cmd);
    l.fault_ = fault;
  }

  std::string answer(Fake_link& l) {
    const proto::in::t cmd = std::move(*l.request_);
    const auto fault = l.fault_;
    l.request_.reset();
    l.fault_.reset();
    if (fault && fault != Fault::none && fault != Fault::closes && fault != Fault::stall) return faulty(l, *fault);
    std::unique_lock lk(m_);
    if (l.shut_) return "";
    const auto out = std::visit([&](const auto& c) { return handle(l, lk, c); }, cmd);
    if (!out) return "";
    if (fault == Fault::stall) {
      cv_.wait(lk, [&] { return l.shut_ || releases_ != l.releases_seen_; });
      if (l.shut_) return "";
    }
    bool closes = fault == Fault::closes;
    if (!fault && std::holds_alternative<proto::in::Transfer>(cmd)) {
      if (const auto late = take_fault(cmd.index(), l.token_, true); late && late != Fault::none) {
        closes = late == Fault::closes;
        if (!closes) {
          lk.unlock();
          return faulty(l, *late);
        }
      }
    }
    const auto [status, body] = proto::out::to_response(*out);
    if (closes) {
      lk.unlock();
      l.shut_down();  // the answer already made is still read
      return response(status, body, "connection: close\r\n");
    }
    return response(status, body);
  }
  // The answer of an exchange that meets `fault`.
  std::string faulty(Fake_link& l, Fault fault) {
    if (fault == Fault::read_error) throw Unix_error(ECONNRESET, "read");
    if (fault == Fault::cut) {
      l.shut_down();
      return "";
    }
    std::lock_guard g(m_);
    if (l.shut_) return "";
    if (fault == Fault::refuse) return response(500, "refused");
    if (fault == Fault::not_logged_in) {
      const auto [status, body] = proto::out::to_response(proto::out::Not_logged_in{});
      return response(status, body);
    }
    const auto [status, body] = proto::out::to_response(proto::out::Send{std::nullopt});
    return response(status, body);
  }
  static std::string response(int status, const std::string& body, const std::string& fields = "") {
    return "HTTP/1.1 " + message_switch_core::connection::string_of_status(status) +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
  }

  using answer_t = std::optional<proto::out::t>;  // nullopt: end of input
  using lock_t = std::unique_lock<std::mutex>;
  answer_t handle(Fake_link&, lock_t&, const proto::in::Login&) { return proto::out::Login{}; }
  answer_t handle(Fake_link&, lock_t&, const proto::in::CreatePersistent& c) {
    return proto::out::Create{create(c.name, 0).name};
  }
  answer_t handle(Fake_link& l, lock_t&, const proto::in::CreateTransient& c) {
    return proto::out::Create{create(c.name, l.number_).name};
  }
  answer_t handle(Fake_link&, lock_t&, const proto::in::Destroy& c) {
    std::erase_if(queues_, [&](const Queue& q) { return q.name == c.name; });
    return proto::out::Destroy{};
  }
  answer_t handle(Fake_link&, lock_t&, const proto::in::Send& c) {
    if (!find(c.queue)) return proto::out::Send{std::nullopt};
    auto id = enqueue(c.queue, c.message);
    cv_.notify_all();
    return proto::out::Send{id};
  }
  answer_t handle(Fake_link&, lock_t&, const proto::in::Ack& c) {
    if (auto* q = find(c.id.first))
      std::erase_if(q->messages, [&](const auto& m) { return m.first == c.id; });
    return proto::out::Ack{};
  }
  answer_t handle(Fake_link&, lock_t&, const proto::in::List& c) {
    proto::queue_list names;
    for (const auto& q : queues_)
      if (q.name.starts_with(c.prefix)) names.push_back(q.name);
    return proto::out::List{names};
  }
  // Messages after position `from` (an index into the order of arrival) in
  // the named queues and not acknowledged; waits up to the request's timeout
  // (or expire_transfers) while there are none.
  answer_t handle(Fake_link& l, lock_t& lk, const proto::in::Transfer& c) {
    const std::size_t from = c.request.from ? static_cast<std::size_t>(parse_int64(*c.request.from).value_or(0)) : 0;
    proto::out::transfer out;
    const auto ready = [&] {
      out.messages.clear();
      for (std::size_t i = from; i < order_.size(); ++i) {
        const auto& id = order_[i];
        if (std::find(c.request.queues.begin(), c.request.queues.end(), id.first) == c.request.queues.end()) continue;
        auto* q = find(id.first);
        if (!q) continue;
        auto it = std::find_if(q->messages.begin(), q->messages.end(), [&](const auto& m) { return m.first == id; });
        if (it != q->messages.end()) out.messages.push_back(*it);
      }
      return l.shut_ || expiries_ != l.expiries_seen_ || !out.messages.empty();
    };
    cv_.wait_for(lk, std::chrono::duration<double>(c.request.timeout), ready);
    if (l.shut_) return std::nullopt;
    out.next = std::to_string(out.messages.empty() ? from : order_.size());
    return proto::out::Transfer{out};
  }
  answer_t handle(Fake_link&, lock_t&, const proto::in::Trace&) { return proto::out::Trace{}; }
  template <class C>
  answer_t handle(Fake_link&, lock_t&, const C&) {
    return proto::out::Get{""};
  }

  const std::string token_;
  std::mutex m_;
  std::condition_variable_any cv_;
  // Guarded by m_.
  std::vector<Queue> queues_;
  std::vector<proto::message_id> order_;  // every message ever queued, in order
  std::vector<Pending_fault> faults_;
  std::vector<int> failing_connects_;  // attempt numbers
  bool down_ = false;
  bool held_ = false;
  int expiries_ = 0;  // calls of expire_transfers
  std::int64_t last_id_ = 0;  // of the last message queued, in any queue
  int releases_ = 0;  // calls of release
  double deadline_ = 60;  // exchange_deadline
  int attempts_ = 0;
  std::vector<std::weak_ptr<Fake_link>> links_;
  std::vector<const mk::Link*> disconnected_;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::size_t, std::string>> kinds_;  // (command, token)
  std::vector<std::shared_ptr<Timer_state>> timers_;
};

inline mk::connection Fake_transport::connect(const std::string&, std::stop_token stop) {
  std::unique_lock lk(m_);
  ++attempts_;
  if (std::erase(failing_connects_, attempts_) > 0) throw Unix_error(ECONNREFUSED, "connect");
  if (!cv_.wait(lk, stop, [&] { return !down_ && !held_; })) return nullptr;
  auto l = std::make_shared<Fake_link>(*this, static_cast<int>(links_.size()) + 1);
  links_.push_back(l);
  return l;
}

}  // namespace q4::test
