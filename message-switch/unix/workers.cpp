/*
 * Runs batches of jobs on threads that share one queue guarded by m_. In run() a thread prefers a
 * queued job, then the fetching if it is free, and otherwise sleeps on work_. After a fetch,
 * call_helpers() wakes or starts threads for the rest of the batch; jobs and fetches themselves
 * run with m_ released.
 */
#include "message-switch/unix/workers.h"

#include <algorithm>
#include <thread>

#include "base/exn.h"
#include "brel-idl/lib/debug.h"

namespace q4::message_switch_unix {

namespace {

const debug::Logger& log() {
  static const debug::Logger& logger = *new debug::Logger(debug::Make("message_switch"));  // outlives exit
  return logger;
}

void detached(std::function<void()> f) { std::thread(std::move(f)).detach(); }

}  // namespace

Workers::Workers(std::function<std::int64_t()> max_threads, Starter start)
    : max_(std::move(max_threads)), start_(start ? std::move(start) : Starter(detached)) {}

std::int64_t Workers::threads() const {
  std::lock_guard g(m_);
  return threads_;
}

void Workers::start(Fetch fetch) {
  fetch_ = std::move(fetch);
  std::lock_guard g(m_);
  // m_ is held here, so the new thread blocks on entering run() until threads_ is 1.
  start_([this] { run(); });
  threads_ = 1;
}

void Workers::call_helpers() {
  // One thread for each queued job, and one to fetch.
  std::int64_t wanted = static_cast<std::int64_t>(queue_.size()) + (fetching_ ? 0 : 1);
  for (std::int64_t woken = 0; woken < std::min(wanted, idle_); ++woken) work_.notify_one();
  wanted -= idle_;
  // Asked with m_ held, so max_ must not call threads(), which would lock m_ again.
  const std::int64_t max = std::max<std::int64_t>(1, max_());
  // With 4 jobs queued, the fetching free, nobody idle and 2 of at most 4 threads running, 5 are
  // wanted and 2 are started.
  for (; wanted > 0 && threads_ < max; --wanted) {
    try {
      start_([this] { run(); });
      ++threads_;
    } catch (...) {
      log().error("Cannot start a message thread (%lld running): %s", static_cast<long long>(threads_),
                  current_exn_text().c_str());
      return;
    }
  }
}

void Workers::run() {
  std::unique_lock l(m_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      try {
        job();
      } catch (...) {
        log().error("A message thread's job raised: %s", current_exn_text().c_str());
      }
      // Destroys the job's captures before m_ is taken again, keeping their destructors out of the
      // lock.
      job = nullptr;
      l.lock();
      continue;
    }
    if (!fetching_) {
      fetching_ = true;
      l.unlock();
      std::vector<Job> batch;
      try {
        batch = fetch_();
      } catch (...) {
        log().error("Fetching messages raised: %s", current_exn_text().c_str());
      }
      l.lock();
      fetching_ = false;
      if (batch.empty()) continue;
      Job mine = std::move(batch.front());
      for (auto it = batch.begin() + 1; it != batch.end(); ++it) queue_.push_back(std::move(*it));
      // Comes before this thread's own job is queued, so that job asks for no helper.
      call_helpers();
      // Taken by this thread as the next one, ahead of the queued rest.
      queue_.push_front(std::move(mine));
      continue;
    }
    ++idle_;
    work_.wait(l, [&] { return !queue_.empty() || !fetching_; });
    --idle_;
  }
}

}  // namespace q4::message_switch_unix
