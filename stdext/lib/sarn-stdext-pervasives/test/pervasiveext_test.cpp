/*
 * Checks the cleanup wrapper, the option, exception and combinator helpers, and how the logging
 * front end behaves across fork and process exit. The `finally` tests share a fixture whose hooks
 * turn log reports and recorded exceptions into text in one process-wide store, which the tests
 * read back after the call. The two log tests run in child processes because they redirect
 * standard output and end the process; their verdict comes back through the child's exit.
 */
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "testing/child.h"
#include "testing/interruptible.h"

namespace q4::pervasiveext {
namespace {

struct Captured {
  std::mutex lock;
  std::vector<std::string> warnings;
  std::vector<std::string> important;
};
// Built on first use and shared by every test of the fixture, so what one test leaves behind is
// there for the next until SetUp empties it.
Captured& captured() {
  static Captured c;
  return c;
}

class PervasiveextFinally : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::set_reporter([](const logs::Source& s, logs::Level l, std::string_view m) noexcept {
      std::lock_guard g(captured().lock);
      // Flattens a report to "name|level number|message", so that one string comparison checks the
      // source, the level and the text together.
      captured().warnings.push_back(std::string(s.name) + "|" + std::to_string(static_cast<int>(l)) + "|" +
                                    std::string(m));
    });
    backtrace_hook::set_recorder([](const std::exception_ptr& e) noexcept {
      std::lock_guard g(captured().lock);
      captured().important.push_back(exn_text(e));
    });
    captured().warnings.clear();
    captured().important.clear();
  }
  void TearDown() override {
    logs::set_reporter(nullptr);
    backtrace_hook::set_recorder(nullptr);
  }
  int cleanups = 0;
};

TEST_F(PervasiveextFinally, ResultAfterCleanup) {
  // The main function comes first and the cleanup second; the result is the main function's.
  EXPECT_EQ(finally([] { return 5; }, [&] { ++cleanups; }), 5);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(captured().important.empty());
}

TEST_F(PervasiveextFinally, ReturnsReferencesAndMoveOnlyValues) {
  int x = 1;
  // Without the explicit `int&` the lambda would return a copy of x. Comparing addresses shows
  // that the reference itself comes back.
  int& r = finally([&]() -> int& { return x; }, [] {});
  EXPECT_EQ(&r, &x);
  // A unique_ptr cannot be copied, so this line compiles only if the result is moved or built in
  // place.
  auto p = finally([] { return std::make_unique<int>(4); }, [] {});
  EXPECT_EQ(*p, 4);
  finally([] {}, [&] { ++cleanups; });
  // The main function above returns nothing, so the wrapper has to work without a result to hold
  // while the cleanup runs.
  EXPECT_EQ(cleanups, 1);
}

TEST_F(PervasiveextFinally, MainFailureReachesCallerAfterCleanupAndIsRecorded) {
  try {
    finally([]() -> int { throw Failure("A"); }, [&] { ++cleanups; });
    // Reached only if the exception was swallowed.
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "A");
  }
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(captured().warnings.empty());
  // Compares the whole vector, so a second recording of the same failure would also break the
  // test.
  EXPECT_EQ(captured().important, std::vector<std::string>{"Failure(\"A\")"});
}

TEST_F(PervasiveextFinally, BothFailMainWinsOneWarning) {
  try {
    finally([] { throw Failure("A"); },
            [&] {
              // Counted before the throw, so the count shows that the cleanup ran even though it
              // failed.
              ++cleanups;
              throw Failure("B");
            });
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "A");
  }
  EXPECT_EQ(cleanups, 1);
  // An ASSERT, because the next check indexes the first element and must not run on an empty
  // vector.
  ASSERT_EQ(captured().warnings.size(), 1u);
  EXPECT_EQ(captured().warnings[0],
            "pervasiveext|2|finally: Error while running cleanup after failure of main function: Failure(\"B\")");
}

TEST_F(PervasiveextFinally, CleanupFailureAfterSuccessReachesCaller) {
  try {
    finally([] { return 1; }, [] { throw Failure("B"); });
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "B");
  }
  // With no main failure to hide, the cleanup's own exception goes to the caller and nothing is
  // logged.
  EXPECT_TRUE(captured().warnings.empty());
}

TEST(PervasiveextOptions, Helpers) {
  std::optional<int> none, seven = 7;
  EXPECT_EQ(default_(3, none), 3);
  EXPECT_EQ(default_(3, seven), 7);
  int calls = 0;
  auto twice = [&](int x) {
    ++calls;
    return x * 2;
  };
  EXPECT_EQ(may(twice, none), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(may(twice, seven), 14);
  EXPECT_EQ(maybe_with_default(std::string("d"), [](int x) { return std::to_string(x); }, none), "d");
  EXPECT_EQ(maybe_with_default(std::string("d"), [](int x) { return std::to_string(x); }, seven), "7");
  maybe([&](int x) { calls += x; }, none);
  maybe([&](int x) { calls += x; }, seven);
  // `twice` ran once, for `seven`, which made the count 1; the last call then added 7, and the one
  // on `none` added nothing.
  EXPECT_EQ(calls, 8);
}

TEST(PervasiveextExceptions, ReraiseIfAndIgnoreExn) {
  EXPECT_NO_THROW(reraise_if(false, [] { throw Failure("x"); }));
  EXPECT_THROW(reraise_if(true, [] { throw Not_found(); }), Not_found);
  // Throws an int, which a handler for std::exception alone would let through.
  EXPECT_NO_THROW(ignore_exn([] { throw 3; }));
}

TEST(PervasiveextCombinators, ComposeApplies_g_First) {
  auto inc = [](int x) { return x + 1; };
  auto dbl = [](int x) { return x * 2; };
  // dbl gives 10 and inc then 11; the other order would give 12.
  EXPECT_EQ(compose(inc, dbl)(5), 11);
  EXPECT_EQ(apply(inc, 5), 6);
}

// A fork made while another thread writes a front-end line (here held up by
// a full standard output) waits for the line; the child then reports at once
// instead of waiting for ever on the line writer's lock.
TEST(LogsFork, ChildOfAForkDuringALineCanReport) {
  // In this style the death test's child runs the test binary afresh instead of continuing from a
  // plain fork, so it does not inherit the state of threads started by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    static const logs::Source src{"fork"};
    std::fflush(stdout);  // the line would flush it into the pipe first
    int p[2];
    // Makes the pipe the standard output. Exit status 3 means the setup failed, 2 that the
    // scenario did, and 0 that it passed.
    if (::pipe2(p, O_CLOEXEC) != 0 || ::dup2(p[1], 1) != 1) std::_Exit(3);
    // The kernel may round the size up, so the capacity it returns is what the fill level is
    // compared with.
    const int room = ::fcntl(p[0], F_SETPIPE_SZ, 4096);
    // The message of 65536 bytes is meant to exceed the pipe's capacity, so the writer blocks in
    // the middle of its line while nobody reads.
    std::thread writer([] { logs::warn(src, std::string(1 << 16, 'x')); });
    const bool full = test::wait_until([&] {
      int queued = 0;
      return ::ioctl(p[0], FIONREAD, &queued) == 0 && queued >= room;
    });
    pid_t child = -1;
    test::Interruptible forker(
        [&] {
          // The child has only the thread that called fork. A lock copied while the writer held it
          // would have no thread left to release it.
          child = ::fork();
          if (child == 0) {
            logs::warn(src, "child");
            ::_exit(0);
          }
        },
        {SYS_futex});
    forker.wait_asleep();  // a fork that waits for the line, or one made
    // Draining starts only now, since an earlier reader would let the writer finish before the
    // fork met its line. This process keeps the write end open, so the reader sees no end of file;
    // it is detached and ends with the process.
    std::thread([fd = p[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
    forker.join();
    writer.join();
    std::_Exit(full && child > 0 && test::reap_children({child}, 10) == 1 ? 0 : 2);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A thread that reports while the process exits, after the front end's
// loggers are destroyed, reaches none of them: its reports are dropped. Run
// in children, each exiting while its thread reports without pause; a child
// that touches a freed logger is stopped by the sanitizers (or hangs in their
// report), and is killed then.
TEST(LogsExit, ReportsWhileTheProcessExitsAreDropped) {
  static const logs::Source src{"exiting"};
  std::vector<pid_t> children;
  // Whether a report meets the teardown depends on timing, so several children give it several
  // chances.
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, 1) != 1) std::_Exit(3);
      // Static, so the detached thread can still use it once the main thread has left this block.
      static std::atomic<bool> reported{false};
      std::thread([] {
        for (;;) {
          logs::warn(src, "still here");
          reported = true;
        }
      }).detach();
      while (!reported) std::this_thread::yield();
      // Runs the static destructors while the detached thread keeps logging, which `_Exit` would
      // skip. The wait above ensures that the thread has reported at least once by then.
      std::exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  EXPECT_EQ(test::reap_children(children, 60), 5);
}

}  // namespace
}  // namespace q4::pervasiveext
