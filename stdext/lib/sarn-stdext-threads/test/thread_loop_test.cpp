#include "stdext/lib/sarn-stdext-threads/threadext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-threads/delay.h"
#include "stdext/lib/sarn-stdext-threads/test/support.h"

namespace q4::threadext {
namespace {

using test::eventually;

TEST(ThreadextLoop, StopRightAfterStartPreventsTheFirstRun) {
  thread_loop<std::string> loops([] { return 0.2; });
  std::atomic<int> runs{0};
  loops.start("a", [&] { ++runs; });
  loops.stop("a");
  EXPECT_TRUE(eventually([&] { return loops.count("a") == 0; }));
  EXPECT_EQ(runs, 0);
  loops.stop("nobody");
}

TEST(ThreadextLoop, ZeroDelayRunsBackToBackUntilStopped) {
  thread_loop<int> loops([] { return 0.0; });
  std::atomic<int> runs{0};
  loops.start(1, [&] { ++runs; });
  EXPECT_TRUE(eventually([&] { return runs > 100; }));
  loops.stop(1);
  int after = runs;
  EXPECT_TRUE(eventually([&] { return loops.count(1) == 0; }));
  EXPECT_EQ(runs, after);
}

TEST(ThreadextLoop, StopReachesTheNewestLoopOfANameFirst) {
  thread_loop<std::string> loops([] { return 0.01; });
  std::atomic<int> old_runs{0}, new_runs{0};
  loops.start("x", [&] { ++old_runs; });
  loops.start("x", [&] { ++new_runs; });
  EXPECT_EQ(loops.count("x"), 2u);
  loops.stop("x");
  EXPECT_TRUE(eventually([&] { return loops.count("x") == 1; }));
  int old_before = old_runs, new_before = new_runs;
  EXPECT_TRUE(eventually([&] { return old_runs > old_before + 3; }));
  EXPECT_EQ(new_runs, new_before);
  loops.stop("x");
  EXPECT_TRUE(eventually([&] { return loops.count("x") == 0; }));
}

TEST(ThreadextLoop, UpdateReplacesTheBody) {
  thread_loop<std::string> loops([] { return 0.01; });
  std::atomic<int> first{0}, second{0};
  loops.update("u", [&] { ++first; });  // no loop yet: just starts one
  EXPECT_TRUE(eventually([&] { return first > 0; }));
  loops.update("u", [&] { ++second; });
  int frozen = first;
  EXPECT_TRUE(eventually([&] { return second > 3; }));
  EXPECT_EQ(first, frozen);
  loops.stop("u");
  EXPECT_TRUE(eventually([&] { return loops.count("u") == 0; }));
}

TEST(ThreadextLoop, ABodyThatRaisesEndsItsLoop) {
  thread_loop<std::string> loops([] { return 0.0; });
  std::atomic<int> runs{0};
  loops.start("r", [&] {
    if (++runs == 3) throw Failure("third");
  });
  EXPECT_TRUE(eventually([&] { return loops.count("r") == 0; }));
  EXPECT_EQ(runs, 3);
}

TEST(ThreadextLoop, LoopsOutliveTheirInstance) {
  std::atomic<int> runs{0};
  {
    thread_loop<int> loops([] { return 0.01; });
    loops.start(1, [&] {
      if (++runs == 5) throw Failure("done");
    });
  }
  EXPECT_TRUE(eventually([&] { return runs == 5; }));
}

// The loop thread is made, the joining thread cannot be: start raises, and
// no body ever runs.
TEST(ThreadextLoop, AStartThatRaisesLeavesNothingRunning) {
  const std::int64_t before = thread::running_threads();
  std::optional<test::ThreadCreationFails> no_threads;
  int decisions = 0;  // under the module lock
  thread::set_policy(thread::Custom{[&] {
    if (++decisions == 2) no_threads.emplace();
    return thread::wait_limit{thread::No_wait{}};
  }});
  thread_loop<std::string> loops([] { return 0.0; });
  std::atomic<int> runs{0};
  EXPECT_THROW(loops.start("f", [&] { ++runs; }), Unix_error);
  no_threads.reset();
  thread::set_policy(thread::Start_all{});
  EXPECT_EQ(decisions, 2);
  EXPECT_EQ(loops.count("f"), 0u);
  EXPECT_TRUE(eventually([&] { return thread::running_threads() <= before; }));
  EXPECT_EQ(runs, 0);
  loops.stop("f");  // when the loop was left running
}

// Both threads are held back by the policy; the joining thread is let go
// while the loop thread is still held, and its join cannot make the loop
// thread: the loop never runs and its entry leaves the table.
TEST(ThreadextLoop, AJoinThatCannotStartTheLoopLeavesNothingBehind) {
  const std::int64_t running = thread::running_threads();
  const std::int64_t pending = thread::pending_threads();
  // Decisions under the module lock: the loop thread waits longest, the
  // joining thread less (so it comes first among the pending threads).
  int decisions = 0;
  thread::set_policy(thread::Custom{[&] {
    ++decisions;
    return thread::wait_limit{thread::Wait_at_most{decisions == 1 ? 1e6 : 5e5}};
  }});
  thread_loop<std::string> loops([] { return 0.0; });
  std::atomic<int> runs{0};
  loops.start("j", [&] { ++runs; });
  ASSERT_EQ(thread::pending_threads(), pending + 2);
  // The joining thread starts; then, before the module lock is let go, no
  // further thread can be made, so its join fails.
  std::optional<test::ThreadCreationFails> no_threads;
  int later = 0;
  thread::set_policy(thread::Custom{[&] {
    if (++later == 1) return thread::wait_limit{thread::No_wait{}};
    if (!no_threads) no_threads.emplace();
    return thread::wait_limit{thread::No_limit{}};
  }});
  EXPECT_TRUE(eventually([&] { return thread::running_threads() <= running; }));
  EXPECT_EQ(loops.count("j"), 0u);
  EXPECT_EQ(thread::pending_threads(), pending);
  no_threads.reset();
  thread::set_policy(thread::Start_all{});
  EXPECT_EQ(runs, 0);
  loops.stop("j");  // when the loop was left to run
}

TEST(ThreadextDelay, SignalBeforeWaitCountsOnce) {
  auto d = delay::make();
  delay::signal(*d);
  delay::signal(*d);
  EXPECT_FALSE(delay::wait(*d, 30));
  EXPECT_TRUE(delay::wait(*d, 0.05));
  EXPECT_TRUE(delay::wait(*d, 0));
}

TEST(ThreadextDelay, SignalEndsAWaitInProgress) {
  for (double timeout : {-1.0, 30.0}) {
    auto d = delay::make();
    std::atomic<bool> done{false};
    bool result = true;
    auto h = thread::create([&] {
      result = delay::wait(*d, timeout);
      done = true;
    });
    // Signals keep coming until the waiter answers: one sent before its pipe
    // exists would only be remembered, which ends the wait the same way.
    EXPECT_TRUE(eventually([&] {
      delay::signal(*d);
      delay::signal(*d);
      return done.load();
    }));
    thread::join(h);
    EXPECT_FALSE(result);
  }
}

TEST(ThreadextDelay, NoDescriptorOutlivesAWait) {
  auto d = delay::make();
  int probe = ::dup(0);
  ::close(probe);
  EXPECT_TRUE(delay::wait(*d, 0.01));
  int again = ::dup(0);
  ::close(again);
  EXPECT_EQ(again, probe);
}

}  // namespace
}  // namespace q4::threadext
