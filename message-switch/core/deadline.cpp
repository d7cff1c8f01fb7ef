#include "message-switch/core/deadline.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/exn.h"

namespace q4::message_switch_core {

double exchange_bound(double deadline, const protocol::in::t& command) {
  if (!(deadline > 0)) deadline = default_exchange_deadline;
  double own = 0;
  if (const auto* t = std::get_if<protocol::in::Transfer>(&command)) own = t->request.timeout;
  if (const auto* t = std::get_if<protocol::in::Trace>(&command)) own = t->timeout;
  return deadline + (own > 0 ? own : 0.0);
}

namespace {

using Clock = std::chrono::steady_clock;

// `seconds` from now, clamped to what the clock holds.
Clock::time_point time_after(double seconds) {
  const auto now = Clock::now();
  if (!(seconds > 0)) return now;
  // The margin of a second covers the rounding of the conversion below.
  if (seconds >= std::chrono::duration<double>(Clock::time_point::max() - now).count() - 1) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

class Watchdog {
 public:
  std::uint64_t arm(double seconds, std::function<void()> expire) {
    const auto at = time_after(seconds);
    std::lock_guard g(m_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error& e) {
        throw Unix_error(e.code().value(), "pthread_create");
      }
      started_ = true;
    }
    const std::uint64_t id = ++last_;
    armed_.push_back({at, id, std::move(expire)});
    // The thread is woken only when it sleeps past the new deadline: most
    // exchanges end long before theirs, so it is seldom woken.
    if (at < sleeping_until_) cv_.notify_one();
    return id;
  }
  // Whether the entry's `expire` ran: false when it was still armed (and is
  // no more), true when it ran or runs (waited for).
  bool disarm(std::uint64_t id) {
    std::unique_lock l(m_);
    if (std::erase_if(armed_, [&](const Entry& e) { return e.id == id; }) != 0) return false;
    done_.wait(l, [&] { return firing_ != id; });
    return true;
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::uint64_t id;
    std::function<void()> expire;
  };
  // The thread's body. Should it ever end, the next `arm` starts another.
  void serve() noexcept {
    try {
      run();
    } catch (...) {
    }
    std::lock_guard g(m_);
    started_ = false;
    sleeping_until_ = Clock::time_point::max();
  }
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      const auto next =
          std::min_element(armed_.begin(), armed_.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
      if (next == armed_.end() || next->at == Clock::time_point::max()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.wait(l);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      if (const auto at = next->at; Clock::now() < at) {
        sleeping_until_ = at;
        cv_.wait_until(l, at);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      Entry due = std::move(*next);
      armed_.erase(next);
      firing_ = due.id;
      l.unlock();
      try {
        due.expire();
      } catch (...) {
      }
      l.lock();
      firing_ = 0;
      done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_;  // an entry's `expire` has returned
  // Guarded by m_.
  bool started_ = false;  // the thread runs
  // When the thread wakes unless notified; min() while it is awake.
  Clock::time_point sleeping_until_ = Clock::time_point::max();
  std::uint64_t last_ = 0;
  std::uint64_t firing_ = 0;  // the entry whose `expire` runs, 0 for none
  std::vector<Entry> armed_;  // few at a time: one per exchange under way
};

namespace {

// The process's watchdog, made at first use. Never destroyed: its thread
// runs to the end of the process.
constinit std::atomic<Watchdog*> current{nullptr};

Watchdog& watchdog() {
  if (auto* w = current.load(std::memory_order_acquire)) return *w;
  auto* made = new Watchdog;
  Watchdog* seen = nullptr;
  if (current.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made one first; this one never ran
  return *seen;
}

// A child of fork forgets its parent's watchdog: its lock may be held by a
// thread that is not there, its thread is not there, and its entries are
// the parent's. The child makes its own at its first use. Registered when
// the program is loaded, so that no fork can miss it.
[[gnu::constructor]] void register_fork_handler() {
  (void)::pthread_atfork(nullptr, nullptr, [] { current.store(nullptr, std::memory_order_relaxed); });
}

}  // namespace

Deadline_guard::Deadline_guard(double seconds, std::function<void()> expire)
    : watchdog_(&watchdog()), id_(watchdog_->arm(seconds, std::move(expire))) {}

Deadline_guard::~Deadline_guard() { (void)end(); }

bool Deadline_guard::end() {
  if (!ended_) {
    ended_ = true;
    // A guard that a parent armed before the fork never fires here.
    expired_ = watchdog_ == current.load(std::memory_order_acquire) && watchdog_->disarm(id_);
  }
  return expired_;
}

}  // namespace q4::message_switch_core
