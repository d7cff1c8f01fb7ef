// A bounded set of threads that take turns fetching batches of jobs and run
// them: the thread that fetched a batch runs its first job itself, so a job
// starts without a hand-over between threads, while another thread fetches
// the next batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace q4::message_switch_unix {

class Workers {
 public:
  using Job = std::function<void()>;
  // Gives the next batch of jobs (empty: none this time); run by one thread
  // at a time, never concurrently with itself. Must not raise.
  using Fetch = std::function<std::vector<Job>()>;
  // Starts a thread running its argument to the end; raises when the thread
  // cannot be made.
  using Starter = std::function<void(std::function<void()>)>;

  // `max_threads` is asked whenever a thread might be added (fewer than 1
  // counts as 1); `start` defaults to a detached std::thread.
  explicit Workers(std::function<std::int64_t()> max_threads, Starter start = {});
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the first thread, which calls `fetch` in a loop; raises what
  // `start` raises. Call once. From then on each thread runs a queued job when
  // there is one, otherwise fetches when no other thread does, otherwise
  // waits. Jobs run in the order of their batches. After a non-empty batch an
  // idle thread, or a new one while fewer than the maximum run, takes over the
  // fetching; a thread that cannot be started is logged and the jobs wait for
  // the threads there are. While every thread runs a job nothing is fetched.
  // Every job fetched runs exactly once. Jobs must not raise. The threads
  // run until the process ends, and `*this` must live as long.
  void start(Fetch fetch);

  // Threads started so far.
  std::int64_t threads() const;

 private:
  void run();
  // With m_ held: wakes or starts threads for the queued jobs and the fetching.
  void call_helpers();

  std::function<std::int64_t()> max_;
  Starter start_;
  Fetch fetch_;                      // set once by start, before any thread runs
  mutable std::mutex m_;             // guards everything below
  std::condition_variable work_;     // a job was queued, or the fetching is free
  std::deque<Job> queue_;
  bool fetching_ = false;            // a thread is in fetch_
  std::int64_t threads_ = 0;
  std::int64_t idle_ = 0;
};

}  // namespace q4::message_switch_unix
