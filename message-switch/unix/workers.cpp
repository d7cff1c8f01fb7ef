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

void Workers::submit(Job job) {
  std::unique_lock l(m_);
  const std::int64_t max = std::max<std::int64_t>(1, max_());
  room_.wait(l, [&] { return static_cast<std::int64_t>(queue_.size()) < max; });
  queue_.push_back(std::move(job));
  if (idle_ >= static_cast<std::int64_t>(queue_.size())) {
    work_.notify_one();
    return;
  }
  if (threads_ >= max) return;
  try {
    start_([this] { run(); });
    ++threads_;
    return;
  } catch (...) {
    log().error("Cannot start a message thread (%lld running): %s", static_cast<long long>(threads_),
                current_exn_text().c_str());
  }
  if (threads_ > 0) return;
  // Nobody else will take it.
  Job mine = std::move(queue_.back());
  queue_.pop_back();
  l.unlock();
  mine();
}

void Workers::run() {
  std::unique_lock l(m_);
  for (;;) {
    ++idle_;
    work_.wait(l, [&] { return !queue_.empty(); });
    --idle_;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    l.unlock();
    try {
      job();
    } catch (...) {
      log().error("A message thread's job raised: %s", current_exn_text().c_str());
    }
    job = nullptr;
    l.lock();
  }
}

}  // namespace q4::message_switch_unix
