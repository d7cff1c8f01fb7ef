#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "stdext/lib/sarn-stdext-threads/alarm.h"
#include "stdext/lib/sarn-stdext-threads/delay.h"
#include "stdext/lib/sarn-stdext-threads/mutex.h"
#include "stdext/lib/sarn-stdext-threads/test/support.h"
#include "stdext/lib/sarn-stdext-threads/thread.h"
#include "stdext/lib/sarn-stdext-threads/thread_loop.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "testing/failure.h"
#include "testing/interruptible.h"

namespace q4::threadext {
namespace {

using test::eventually;
using test::Gate;
using test::ThreadCreationFails;
namespace th = thread;

double now() { return static_cast<double>(std::time(nullptr)); }

TEST(ThreadextMutex, ExecuteReleasesOnEveryPath) {
  mutex::t m;
  EXPECT_EQ(mutex::execute(m, [&] {
              EXPECT_FALSE(m.try_lock());
              return 7;
            }),
            7);
  EXPECT_THROW(mutex::execute(m, []() -> int { throw Failure("boom"); }), Failure);
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

TEST(ThreadextAlarm, RunsDueEntriesAndEndsTheWatcherWhenEmpty) {
  auto state = alarm::create();
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> ran{0};
    alarm::register_(state, now() - 5, [&] { ++ran; });   // already due
    alarm::register_(state, now() + 1.5, [&] { ++ran; });  // wakes the watcher's sleep
    EXPECT_TRUE(alarm::watching(*state));
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
    EXPECT_TRUE(eventually([&] { return !alarm::watching(*state); }));
  }
}

TEST(ThreadextAlarm, AnEarlierEntryCutsTheWatchersSleepShort) {
  auto state = alarm::create();
  std::atomic<bool> late{false}, early{false};
  alarm::register_(state, now() + 3600, [&] { late = true; });
  alarm::register_(state, now(), [&] { early = true; });
  EXPECT_TRUE(eventually([&] { return early.load(); }, 5));
  EXPECT_FALSE(late);
  EXPECT_TRUE(alarm::watching(*state));
}

TEST(ThreadextAlarm, ATimeThatIsNoNumberIsRefused) {
  auto state = alarm::create();
  std::atomic<bool> ran{false};
  EXPECT_THROW(alarm::register_(state, std::nan(""), [&] { ran = true; }), Invalid_argument);
  EXPECT_FALSE(alarm::watching(*state));
  alarm::register_(state, now() - 1, [&] { ran = true; });  // the state still serves others
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

std::atomic<int> warnings{0};
void count_warnings(const logs::Source&, logs::Level level, std::string_view) noexcept {
  if (level == logs::Level::warning) ++warnings;
}

// The watcher that cannot start a due function keeps it, and itself, until a
// thread can be made; a registration wakes it to try again.
TEST(ThreadextAlarm, AFunctionWhoseThreadCannotBeMadeStaysListed) {
  auto state = alarm::create();
  std::atomic<bool> kept{false}, later{false};
  alarm::register_(state, now() + 3600, [] {});  // the watcher runs, asleep
  warnings = 0;
  logs::set_reporter(count_warnings);
  {
    ThreadCreationFails no_threads;
    alarm::register_(state, now() - 1, [&] { kept = true; });
    EXPECT_TRUE(eventually([] { return warnings > 0; }));  // it tried, and failed
  }
  logs::set_reporter(nullptr);
  EXPECT_TRUE(alarm::watching(*state));
  EXPECT_FALSE(kept);
  alarm::register_(state, now() - 1, [&] { later = true; });
  EXPECT_TRUE(eventually([&] { return kept && later; }));
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string refusal(const Invalid_argument& e) { return "refused: " + e.message(); }

// Each call that waits for a number of seconds, with an infinite, a very
// distant and a NaN time: the first two wait until their own wake-up comes
// (a byte, a Delay's signal); NaN is refused at once.
TEST(ThreadextPlatform, TimesThatAreNotFiniteWaitOrAreRefused) {
  struct Call {
    std::string name;
    std::function<bool(int read_end, delay::t& d, double time)> woken;  // false: the time ran out
  };
  const Call calls[] = {
      {"Threadext.Thread.wait_timed_read", [](int fd, delay::t&, double time) { return th::wait_timed_read(fd, time); }},
      {"Threadext.Thread.select",
       [](int fd, delay::t&, double time) { return !th::select({fd}, {}, {}, time).read.empty(); }},
      {"Threadext.Delay.wait", [](int, delay::t& d, double time) { return !delay::wait(d, time); }},
  };
  for (const Call& c : calls) {
    for (const double time : {kInf, 1e19, kNaN}) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      const unixext::Fd r(p[0]), w(p[1]);
      auto d = delay::make();
      std::string got;
      q4::test::Interruptible waiter(
          [&] {
            got = q4::test::outcome_text<Invalid_argument>(
                [&] { return c.woken(r.get(), *d, time); }, [](bool woken) { return woken ? "woken" : "ran out"; },
                refusal);
          },
          q4::test::kPollCalls);
      const bool waited = waiter.wait_asleep();
      ASSERT_EQ(::write(w.get(), "x", 1), 1);
      delay::signal(*d);
      waiter.join();
      const std::string expected = std::isnan(time) ? "refused: " + c.name + ": time is not a number" : "woken";
      EXPECT_EQ(waited, !std::isnan(time)) << c.name << " " << time;
      EXPECT_EQ(got, expected) << c.name << " " << time;
    }
  }
}

// In a child process of its own, since nothing but the end of the process
// ends these sleeps: a delay of an infinite or very distant time sleeps on
// through a signal, and a loop with such a delay never runs its body. A delay
// that is not a number is refused, and ends the loop that asks for it.
TEST(ThreadextPlatform, DelaysThatAreNotFiniteSleepOrAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const double seconds : {kInf, 1e19}) {
    auto scenario = [seconds] {
      std::atomic<int> rounds{0}, runs{0};
      thread_loop<int> loops([&] {
        ++rounds;
        return seconds;
      });
      loops.start(1, [&] { ++runs; });
      const bool looping = eventually([&] { return rounds > 0; });
      q4::test::Interruptible sleeper(
          [seconds] {
            th::delay(seconds);
            std::_Exit(1);
          },
          {SYS_nanosleep, SYS_clock_nanosleep});
      const bool slept = sleeper.wait_asleep() && sleeper.interrupt() && sleeper.wait_asleep();
      std::_Exit(looping && slept && rounds == 1 && runs == 0 ? 0 : 2);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "") << seconds;
  }
  EXPECT_EQ(q4::test::raised_text<Invalid_argument>([] { th::delay(kNaN); }, refusal),
            "refused: Threadext.Thread.delay: time is not a number");
  thread_loop<int> loops([] { return kNaN; });
  std::atomic<int> runs{0};
  loops.start(1, [&] { ++runs; });
  EXPECT_TRUE(eventually([&] { return loops.count(1) == 0; }));
  EXPECT_EQ(runs, 0);
  loops.stop(1);  // when the loop did not end
}

// Each test leaves the process-wide policy as it found it.
class ThreadextThread : public ::testing::Test {
 protected:
  void TearDown() override {
    th::set_policy(th::Start_all{});
    EXPECT_TRUE(eventually([] { return th::pending_threads() == 0; }));
  }
  // A running wrapped thread that holds until `gate` opens.
  th::t blocker(Gate& gate, std::atomic<bool>& started) {
    auto h = th::create([&] {
      started = true;
      gate.wait();
    });
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    return h;
  }
};

TEST_F(ThreadextThread, StartAllStartsEveryThreadAtOnce) {
  std::atomic<int> ran{0};
  std::vector<th::t> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(th::create([&] { ++ran; }));
  EXPECT_EQ(th::pending_threads(), 0);
  std::set<std::int64_t> ids;
  for (auto& h : hs) {
    EXPECT_TRUE(std::holds_alternative<th::Running>(h));
    ids.insert(th::id(h));
    th::join(h);
  }
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(ThreadextThread, SelfIsTheRunningHandleOfTheCallingThread) {
  std::atomic<std::int64_t> seen{-100};
  auto h = th::create([&] { seen = th::id(th::self()); });
  th::join(h);
  EXPECT_EQ(seen, th::id(h));
  EXPECT_EQ(th::id(th::self()), th::id(th::self()));
}

TEST_F(ThreadextThread, LimitKeepsASecondThreadBackUntilTheFirstEnds) {
  th::set_policy(th::Limit{1, std::nullopt});
  Gate gate;
  std::atomic<bool> started{false}, second{false};
  auto first = blocker(gate, started);
  auto h = th::create([&] { second = true; });
  ASSERT_TRUE(std::holds_alternative<th::Pending>(h));
  EXPECT_LT(th::id(h), 0);
  EXPECT_EQ(th::pending_threads(), 1);
  EXPECT_FALSE(second);
  gate.open();
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  EXPECT_EQ(th::pending_threads(), 0);
  th::join(first);
  th::join(h);
  EXPECT_LT(th::id(h), 0);
}

TEST_F(ThreadextThread, JoinStartsAPendingThreadWhateverThePolicy) {
  th::set_policy(th::Limit{0, std::nullopt});
  auto now_wait = th::create([] {}, th::No_wait{});
  EXPECT_TRUE(std::holds_alternative<th::Running>(now_wait));
  th::join(now_wait);
  std::atomic<bool> ran{false};
  auto h = th::create([&] { ran = true; });
  ASSERT_TRUE(std::holds_alternative<th::Pending>(h));
  th::join(h);
  EXPECT_TRUE(ran);
}

TEST_F(ThreadextThread, AThreadThatCannotBeMadeStaysPendingWithItsWork) {
  th::set_policy(th::Limit{0, std::nullopt});
  std::atomic<bool> ran{false};
  auto h = th::create([&] { ran = true; });
  ASSERT_TRUE(std::holds_alternative<th::Pending>(h));
  {
    ThreadCreationFails no_threads;
    EXPECT_THROW(th::join(h), Unix_error);
    EXPECT_THROW(th::create([] {}, th::No_wait{}), Unix_error);
  }
  EXPECT_EQ(th::pending_threads(), 1);
  EXPECT_FALSE(ran);
  th::join(h);  // the work runs now; it was not dropped
  EXPECT_TRUE(ran);
  EXPECT_EQ(th::pending_threads(), 0);
}

TEST_F(ThreadextThread, AStartTimeStartsAKeptBackThread) {
  th::set_policy(th::Limit{0, 0.5});
  std::atomic<bool> ran{false};
  auto h = th::create([&] { ran = true; });
  ASSERT_TRUE(std::holds_alternative<th::Pending>(h));
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 5));
  EXPECT_EQ(th::pending_threads(), 0);
}

TEST_F(ThreadextThread, AKilledPendingThreadNeverStarts) {
  th::set_policy(th::Limit{0, 0.5});
  std::atomic<bool> ran{false};
  auto h = th::create([&] { ran = true; });
  ASSERT_TRUE(std::holds_alternative<th::Pending>(h));
  th::kill(h);
  EXPECT_EQ(th::pending_threads(), 0);
  th::delay(2.2);  // past the start time and the alarm's next round
  EXPECT_NO_THROW(th::kill(h));  // still never made: killing again changes nothing
  th::set_policy(th::Start_all{});
  th::join(h);
  EXPECT_FALSE(ran);
  EXPECT_THROW(th::kill(th::self()), Invalid_argument);
}

TEST_F(ThreadextThread, KillOfAStartedThreadIsRefused) {
  th::set_policy(th::Limit{0, std::nullopt});
  auto h = th::create([] {});
  th::join(h);
  try {
    th::kill(h);
    ADD_FAILURE();
  } catch (const Invalid_argument& e) {
    EXPECT_EQ(e.message(), "Thread.kill: not implemented");
  }
}

// A refusal that finds the number of pending threads ahead of the oldest
// thread without a start time unchanged since the previous refusal starts
// that thread by force. Creating B refuses A once; each later refusal forces
// the next thread.
TEST_F(ThreadextThread, TheMarkerRuleForcesAStuckThread) {
  th::set_policy(th::Limit{1, std::nullopt});
  Gate gate;
  std::atomic<bool> started{false}, a{false}, b{false};
  auto first = blocker(gate, started);
  auto ha = th::create([&] {
    a = true;
    gate.wait();
  });
  auto hb = th::create([&] {
    b = true;
    gate.wait();
  });
  EXPECT_EQ(th::pending_threads(), 2);
  EXPECT_FALSE(a);
  th::set_policy(th::Limit{1, std::nullopt});
  EXPECT_TRUE(eventually([&] { return a.load(); }));
  EXPECT_EQ(th::pending_threads(), 1);
  EXPECT_FALSE(b);
  th::set_policy(th::Limit{1, std::nullopt});
  EXPECT_TRUE(eventually([&] { return b.load(); }));
  EXPECT_EQ(th::pending_threads(), 0);
  gate.open();
  th::join(first);
  th::join(ha);
  th::join(hb);
}

TEST_F(ThreadextThread, CustomPolicyBoundsTheWait) {
  th::set_policy(th::Custom{[] { return th::wait_limit{th::Wait_at_most{0.5}}; }});
  std::atomic<bool> ran{false};
  auto h = th::create([&] { ran = true; });
  ASSERT_TRUE(std::holds_alternative<th::Pending>(h));
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 5));
  th::set_policy(th::Custom{[] { return th::wait_limit{th::No_wait{}}; }});
  auto h2 = th::create([] {});
  EXPECT_TRUE(std::holds_alternative<th::Running>(h2));
  th::join(h2);
}

TEST_F(ThreadextThread, AnExceptionEndsOnlyItsThread) {
  ASSERT_TRUE(eventually([] { return th::running_threads() == 0; }));
  auto h = th::create([] { throw Failure("boom"); });
  th::join(h);
  EXPECT_EQ(th::running_threads(), 0);
  std::atomic<bool> ran{false};
  th::join(th::create([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(ThreadextThread, ThreadIterReportsEveryFailure) {
  thread_iter([](int) {}, std::vector<int>{});
  std::atomic<int> ran{0};
  auto failures = thread_iter_all_exns(
      [&](int x) {
        ++ran;
        if (x % 2) throw Failure(std::to_string(x));
      },
      std::vector<int>{1, 2, 3, 4});
  EXPECT_EQ(ran, 4);
  ASSERT_EQ(failures.size(), 2u);
  std::set<int> failed{failures[0].first, failures[1].first};
  EXPECT_EQ(failed, (std::set<int>{1, 3}));
  try {
    thread_iter([](int x) { throw Failure(std::to_string(x)); }, std::vector<int>{5});
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "5");
  }
}

TEST_F(ThreadextThread, ThreadIterJoinsPendingThreadsWhateverThePolicy) {
  th::set_policy(th::Limit{0, std::nullopt});
  std::atomic<int> ran{0};
  thread_iter([&](int) { ++ran; }, std::vector<int>{1, 2, 3});
  EXPECT_EQ(ran, 3);
}

// Overwrites the stack below the caller's frame, as the caller's later calls
// would.
[[gnu::noinline]] void overwrite_stack() {
  volatile unsigned char junk[1 << 16];
  for (auto& b : junk) b = 0xA5;
}

// The threads made before one that cannot be made outlive the failed call and
// run when the policy lets them, touching nothing of its stack.
TEST_F(ThreadextThread, ThreadIterThatCannotMakeAThreadLeavesTheOthersRunnable) {
  th::set_policy(th::Limit{0, std::nullopt});
  std::atomic<int> ran{0};
  {
    ThreadCreationFails no_threads;
    EXPECT_THROW(thread_iter(
                     [&ran](int x) {
                       ++ran;
                       throw Failure(std::to_string(x));
                     },
                     std::vector<int>{1, 2, 3}),
                 Unix_error);
  }
  const std::int64_t kept = th::pending_threads();
  EXPECT_GE(kept, 1);
  overwrite_stack();
  th::set_policy(th::Start_all{});
  EXPECT_TRUE(eventually([&] { return ran == kept && th::pending_threads() == 0; }));
}

// Sets a flag when the stack it lives on unwinds.
struct Unwound {
  std::atomic<bool>& flag;
  ~Unwound() { flag = true; }
};

// In a child process of its own: a thread that exits stays counted as running.
TEST(ThreadextPlatform, ExitEndsTheThreadWithoutTheFinishingStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    const std::int64_t before = th::running_threads();
    std::atomic<bool> unwound{false}, iterated{false};
    th::join(th::create([&] {
      Unwound u{unwound};
      th::exit();
    }));
    auto failures = thread_iter_all_exns(
        [&](int) {
          Unwound u{iterated};
          th::exit();
        },
        std::vector<int>{1});
    std::_Exit(unwound && iterated && failures.empty() && th::running_threads() == before + 2 ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadextPlatform, SelectGivesTheReadyDescriptorsOfEachList) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const unixext::Fd r(p[0]), w(p[1]);
  EXPECT_EQ(th::select({r.get()}, {w.get()}, {r.get()}, 0), (th::Ready{{}, {w.get()}, {}}));
  EXPECT_EQ(th::select({r.get()}, {}, {}, 0.01), th::Ready{});
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  EXPECT_EQ(th::select({w.get(), r.get()}, {}, {r.get()}, -1), (th::Ready{{r.get()}, {}, {}}));
  constexpr int kNeverOpen = 1 << 24;  // above any open-files limit
  EXPECT_THROW(th::select({kNeverOpen}, {}, {}, 0), Unix_error);
}

TEST(ThreadextPlatform, WaitPidGivesTheChildAndHowItEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(3);
  EXPECT_EQ(th::wait_pid(child), std::make_pair(child, unixext::Process_status{unixext::Process_status::Kind::exited, 3}));
  EXPECT_THROW(th::wait_pid(child), Unix_error);
}

// On a thread of its own, so that the mask of the test's thread is left alone.
TEST(ThreadextPlatform, SigmaskAndWaitSignalTakeABlockedSignal) {
  std::thread([] {
    const std::vector<int> before = th::sigmask_(th::sigmask_command::block, {SIGUSR2});
    EXPECT_EQ(std::count(before.begin(), before.end(), SIGUSR2), 0);
    const std::vector<int> blocked = th::sigmask_(th::sigmask_command::block, {});
    EXPECT_EQ(std::count(blocked.begin(), blocked.end(), SIGUSR2), 1);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR2), 0);  // stays pending: blocked
    EXPECT_EQ(th::wait_signal({SIGUSR1, SIGUSR2}), SIGUSR2);
    th::sigmask_(th::sigmask_command::set_mask, before);
    const std::vector<int> restored = th::sigmask_(th::sigmask_command::unblock, {});
    EXPECT_EQ(restored, before);
  }).join();
  EXPECT_THROW(th::sigmask_(th::sigmask_command::block, {100000}), Unix_error);
}

}  // namespace
}  // namespace q4::threadext
