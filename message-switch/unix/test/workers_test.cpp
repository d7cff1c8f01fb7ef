#include "message-switch/unix/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/exn.h"

namespace q4::message_switch_unix {
namespace {

// Jobs that count their runs and may be held until released.
struct Jobs {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> runs;
  int running = 0;
  int most = 0;
  bool held = false;

  explicit Jobs(int n) : runs(n, 0) {}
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

TEST(Workers, RunEveryJobOnceWithAtMostTheMaximumAtATime) {
  Jobs jobs(40);
  jobs.held = true;
  auto& w = *new Workers([] { return 4; });  // its threads live on: never destroyed
  std::thread submitter([&] {
    for (int i = 0; i < 40; ++i) w.submit(jobs.job(i));
  });
  ASSERT_TRUE(jobs.wait([&] { return jobs.running == 4; }));
  jobs.release();
  submitter.join();
  ASSERT_TRUE(jobs.wait([&] { return jobs.running == 0 && jobs.each_once(); }));
  EXPECT_EQ(jobs.most, 4);
  EXPECT_EQ(w.threads(), 4);
}

// Threads that cannot be started lose no job and run none twice: the jobs
// wait for the threads that did start, or run in the submitting thread when
// there are none.
TEST(Workers, AThreadThatCannotStartLosesNoJobAndRunsNoneTwice) {
  struct Case {
    const char* name;
    std::vector<bool> starts;  // outcome of each start in turn; then failures
    std::int64_t threads;
  };
  for (const auto& c : {Case{"none starts", {}, 0}, Case{"the first starts", {true}, 1},
                        Case{"the second starts", {false, true}, 1}}) {
    Jobs jobs(30);
    std::atomic<std::size_t> tries{0};
    auto w = std::make_unique<Workers>([] { return 8; }, [&](std::function<void()> f) {
      const std::size_t k = tries++;
      if (k >= c.starts.size() || !c.starts[k]) throw Unix_error(EAGAIN, "pthread_create");
      std::thread(std::move(f)).detach();
    });
    for (int i = 0; i < 30; ++i) w->submit(jobs.job(i));
    ASSERT_TRUE(jobs.wait([&] { return jobs.running == 0 && jobs.each_once(); })) << c.name;
    EXPECT_EQ(w->threads(), c.threads) << c.name;
    if (w->threads() > 0) (void)w.release();  // its threads live on
  }
}

}  // namespace
}  // namespace q4::message_switch_unix
