#include "message-switch/unix/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/exn.h"

namespace q4::message_switch_unix {
namespace {

// Batches of jobs handed out by a fetch function, the jobs counting their
// runs and held until released. Shared with the pool's threads, which
// outlive the test: never destroyed.
struct Jobs {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> batches;  // sizes of the batches still to give
  std::vector<int> runs;
  int next = 0;
  int running = 0;
  int most = 0;
  int fetching = 0;
  int most_fetching = 0;
  bool held = true;

  explicit Jobs(std::vector<std::size_t> sizes) : batches(std::move(sizes)) {
    std::size_t n = 0;
    for (const auto b : batches) n += b;
    runs.assign(n, 0);
  }
  Workers::Job job(int i) {
    return [this, i] {
      std::unique_lock l(m);
      ++runs[i];
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return !held; });
      --running;
      cv.notify_all();
    };
  }
  // Gives the next batch; once all are given, blocks for good (a long poll
  // that never answers).
  Workers::Fetch fetch() {
    return [this] {
      std::unique_lock l(m);
      most_fetching = std::max(most_fetching, ++fetching);
      std::vector<Workers::Job> batch;
      if (!batches.empty()) {
        for (std::size_t k = 0; k < batches.front(); ++k) batch.push_back(job(next++));
        batches.erase(batches.begin());
      } else {
        cv.wait(l, [] { return false; });
      }
      --fetching;
      cv.notify_all();
      return batch;
    };
  }
  template <class P>
  bool wait(P pred) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  }
  void release() {
    std::lock_guard g(m);
    held = false;
    cv.notify_all();
  }
  // With m held.
  bool each_once() const {
    return std::all_of(runs.begin(), runs.end(), [](int r) { return r == 1; });
  }
};

// Fetching stops while every thread runs a job, the jobs fetched run once,
// at most the maximum at a time, and only one thread fetches at a time.
TEST(Workers, RunEveryJobOnceWithAtMostTheMaximumAtATime) {
  auto& jobs = *new Jobs({1, 5, 2, 30, 2});
  auto& w = *new Workers([] { return 4; });
  w.start(jobs.fetch());
  ASSERT_TRUE(jobs.wait([&] { return jobs.running == 4; }));
  {
    std::lock_guard g(jobs.m);
    EXPECT_EQ(jobs.fetching, 0);  // all four threads are busy
    EXPECT_EQ(jobs.batches.size(), 3u);
  }
  jobs.release();
  ASSERT_TRUE(jobs.wait([&] { return jobs.batches.empty() && jobs.running == 0 && jobs.each_once(); }));
  std::lock_guard g(jobs.m);
  EXPECT_EQ(jobs.most, 4);
  EXPECT_EQ(jobs.most_fetching, 1);
  EXPECT_EQ(w.threads(), 4);
}

// Threads that cannot be started lose no job and run none twice: the jobs
// wait for the threads there are.
TEST(Workers, AThreadThatCannotStartLosesNoJobAndRunsNoneTwice) {
  struct Case {
    const char* name;
    std::vector<bool> starts;  // outcome of each start after the first; then failures
    std::int64_t threads;
  };
  for (const auto& c : {Case{"only the first starts", {}, 1}, Case{"one more starts", {true}, 2},
                        Case{"the second try starts", {false, true}, 2}}) {
    auto& jobs = *new Jobs({10, 10, 10});
    jobs.held = false;
    auto starts = std::make_shared<std::vector<bool>>(c.starts);
    auto tries = std::make_shared<std::atomic<std::size_t>>(0);
    auto& w = *new Workers([] { return 8; }, [starts, tries](std::function<void()> f) {
      const std::size_t k = (*tries)++;
      if (k > 0 && (k > starts->size() || !(*starts)[k - 1])) throw Unix_error(EAGAIN, "pthread_create");
      std::thread(std::move(f)).detach();
    });
    w.start(jobs.fetch());
    ASSERT_TRUE(jobs.wait([&] { return jobs.batches.empty() && jobs.running == 0 && jobs.each_once(); })) << c.name;
    EXPECT_EQ(w.threads(), c.threads) << c.name;
  }
}

}  // namespace
}  // namespace q4::message_switch_unix
