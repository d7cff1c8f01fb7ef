#include "message-switch/core/deadline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

class Watchdog {
 public:
  std::uint64_t arm(double seconds, std::function<void()> expire) {
    const auto at = time_after(seconds);
    std::lock_guard g(m_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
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
  bool started_ = false;
  // When the thread wakes unless notified; min() while it is awake.
  Clock::time_point sleeping_until_ = Clock::time_point::max();
  std::uint64_t last_ = 0;
  std::uint64_t firing_ = 0;  // the entry whose `expire` runs, 0 for none
  std::vector<Entry> armed_;  // few at a time: one per exchange under way
};

Watchdog& watchdog() {
  static auto* w = new Watchdog;  // its thread runs to the end of the process
  return *w;
}

}  // namespace

Deadline_guard::Deadline_guard(double seconds, std::function<void()> expire)
    : id_(watchdog().arm(seconds, std::move(expire))) {}

Deadline_guard::~Deadline_guard() { (void)end(); }

bool Deadline_guard::end() {
  if (!ended_) {
    ended_ = true;
    expired_ = watchdog().disarm(id_);
  }
  return expired_;
}

}  // namespace q4::message_switch_core
