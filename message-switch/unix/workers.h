// A bounded set of threads that run jobs in the order they were submitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>

namespace q4::message_switch_unix {

class Workers {
 public:
  using Job = std::function<void()>;
  // Starts a thread running its argument to the end; raises when the thread
  // cannot be made.
  using Starter = std::function<void(std::function<void()>)>;

  // `max_threads` is asked at every submission (fewer than 1 counts as 1);
  // `start` defaults to a detached std::thread.
  explicit Workers(std::function<std::int64_t()> max_threads, Starter start = {});
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands `job` to an idle thread, to a new one while fewer than the maximum
  // run, or queues it for the next thread that becomes idle. Blocks while the
  // maximum number of jobs already waits. A thread that cannot be started is
  // logged and the job waits for the running ones; when none runs, the job
  // runs in the calling thread. Never raises, and every job submitted runs
  // exactly once. Jobs must not raise.
  void submit(Job job);

  // Threads started so far (they run until the process ends).
  std::int64_t threads() const;

 private:
  void run();

  std::function<std::int64_t()> max_;
  Starter start_;
  mutable std::mutex m_;             // guards everything below
  std::condition_variable work_;     // a job was queued
  std::condition_variable room_;     // a queued job was taken
  std::deque<Job> queue_;
  std::int64_t threads_ = 0;
  std::int64_t idle_ = 0;
};

}  // namespace q4::message_switch_unix
