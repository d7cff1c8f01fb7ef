#include "brel-idl/lib/body_budget.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <vector>

namespace q4::brel_service {

namespace {

// The budgets of the process, for the fork handlers. The handlers take
// budgets_lock, then each budget's lock; nothing else takes both.
constinit std::mutex budgets_lock;
std::vector<Body_budget*>& budgets() {
  static auto* all = new std::vector<Body_budget*>;  // outlives exit
  return *all;
}

}  // namespace

Body_budget::Body_budget(std::function<void()> trim, std::chrono::steady_clock::duration trim_delay,
                         std::uint64_t trim_at_once)
    : trim_(std::move(trim)), trim_delay_(trim_delay), trim_at_once_(trim_at_once) {
  const std::lock_guard<std::mutex> guard(budgets_lock);
  budgets().push_back(this);
}

Body_budget::~Body_budget() {
  {
    const std::lock_guard<std::mutex> guard(budgets_lock);
    auto& all = budgets();
    all.erase(std::find(all.begin(), all.end(), this));
  }
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    thread = std::move(timer_thread_);
  }
  timer_.notify_all();
  if (thread) thread->join();
}

// Registered when the program is loaded, as the logging path's handlers are,
// so that no fork under way misses them while a first budget is made; by its
// constructor priority after theirs, so its prepare handler runs first (no
// budget's lock is held while the logging path's are taken, nor the reverse).
[[gnu::constructor(105)]] void register_body_budget_fork_handlers() noexcept {
  (void)::pthread_atfork(Body_budget::hold_all_for_fork, Body_budget::release_all_after_fork,
                         Body_budget::forget_parents_threads_in_child);
}

void Body_budget::hold_all_for_fork() noexcept {
  budgets_lock.lock();
  for (Body_budget* b : budgets()) b->lock_.lock();
}

void Body_budget::release_all_after_fork() noexcept {
  for (Body_budget* b : budgets()) b->lock_.unlock();
  budgets_lock.unlock();
}

void Body_budget::forget_parents_threads_in_child() noexcept {
  for (Body_budget* b : budgets()) {
    // A thread object still joinable must not be destroyed, and there is
    // nothing to join.
    (void)b->timer_thread_.release();
    b->timer_running_ = false;
    b->waiting_ = 0;
    b->line_.clear();
    new (&b->room_) std::condition_variable;
    new (&b->timer_) std::condition_variable;
  }
  release_all_after_fork();
}

// Trims when the trim set last is due, until no trim is set: the thread ends
// then, and the next larger share given back starts another.
void Body_budget::run_timer() noexcept {
  std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
  try {
    guard.lock();
    while (!stopping_ && trim_due_) {
      if (const auto due = *trim_due_; std::chrono::steady_clock::now() < due) {
        timer_.wait_until(guard, due);
      } else {
        trim_due_.reset();
        guard.unlock();
        trim_();
        guard.lock();
      }
    }
  } catch (...) {
    // Only taking the lock may fail (trim_ must not throw): timer_running_
    // stays set then, and only bursts trim from then on.
    if (!guard.owns_lock()) return;
  }
  timer_running_ = false;
}

std::optional<Body_budget::Reservation> Body_budget::reserve(std::uint64_t bytes, const Limits& limits,
                                                             std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t most = limits.most_for(bytes);
  if (bytes > most) return std::nullopt;
  const bool large = !limits.is_ordinary(bytes);
  std::unique_lock<std::mutex> guard(lock_);
  const auto fits = [&] {
    return limits.total - std::min(reserved_, limits.total) >= bytes &&
           (!large || most - std::min(reserved_large_, most) >= bytes);
  };
  if (!large) {
    if (!fits()) {
      ++waiting_;
      const bool room = room_.wait_until(guard, deadline, fits);
      --waiting_;
      if (!room) return std::nullopt;
    }
  } else if (!line_.empty() || !fits()) {
    const std::uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    ++waiting_;
    const bool room = room_.wait_until(guard, deadline, [&] { return line_.front() == ticket && fits(); });
    --waiting_;
    const bool was_first = line_.front() == ticket;
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    // The next in line may fit now that this one no longer goes first.
    if (was_first && !line_.empty()) room_.notify_all();
    if (!room) return std::nullopt;
  }
  reserved_ += bytes;
  if (large) {
    reserved_large_ += bytes;
    trim_due_.reset();  // its own give-back sets the trim again
  }
  return Reservation(this, bytes, large);
}

std::uint64_t Body_budget::reserved() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reserved_;
}

std::uint64_t Body_budget::reserved_large() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reserved_large_;
}

std::size_t Body_budget::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

void Body_budget::release(std::uint64_t bytes, bool large) noexcept {
  bool trim_now = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    reserved_ -= bytes;
    if (large) {
      reserved_large_ -= bytes;
      if (trim_) {
        // Other larger shares held, or waiting for room: a burst.
        const bool in_burst = reserved_large_ > 0 || !line_.empty();
        trim_now = (in_burst && bytes >= trim_at_once_) || !set_trim_timer();
        if (trim_now) trim_due_.reset();
      }
    }
  }
  room_.notify_all();
  if (trim_now) trim_();
}

bool Body_budget::set_trim_timer() {
  trim_due_ = std::chrono::steady_clock::now() + trim_delay_;
  // A running thread waits for the trim set before, which was due earlier:
  // it then waits on for this one, with no need of a wake-up.
  if (timer_thread_ && timer_running_) return true;
  // The previous thread has left the lock for good: it ends at once.
  if (timer_thread_) timer_thread_->join();
  timer_thread_.reset();
  try {
    timer_thread_ = std::make_unique<std::thread>([this] { run_timer(); });
  } catch (...) {
    return false;
  }
  timer_running_ = true;
  return true;
}

}  // namespace q4::brel_service
