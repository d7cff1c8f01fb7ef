/*
 * Pins down how the system call wrappers treat EINTR and other errors, and when deferred actions
 * run. check_syscall repeats a call that ends with EINTR and throws Unix_error for other errors;
 * check_syscall_once throws for EINTR too; retry_eintr repeats but hands other failures back
 * through the result and errno. Most tests script the failures by setting errno in a callable, and
 * one interrupts a real read.
 */
#include "base/syscall.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "base/defer.h"
#include "testing/interruptible.h"

namespace q4 {
namespace {

// A call that fails with `err` for its first `failures` calls, then gives `result`.
template <class R>
struct Flaky {
  int failures;
  int err;
  R result;
  // What R uses to signal failure: -1 for integers, null for pointers.
  R failure;
  int calls = 0;
  R operator()() {
    if (calls++ < failures) {
      errno = err;
      return failure;
    }
    // errno still holds the earlier err here, so a wrapper must judge success by the result.
    return result;
  }
};

TEST(CheckSyscall, RetriesEintrThenGivesTheResult) {
  Flaky<ssize_t> call{3, EINTR, 7, -1};
  // std::ref makes the wrapper call this very object; counts kept in a copy would be lost. Three
  // failures and one success make 4 calls.
  EXPECT_EQ(check_syscall("read", "", std::ref(call)), 7);
  EXPECT_EQ(call.calls, 4);

  static int target = 0;
  Flaky<int*> pointer{2, EINTR, &target, nullptr};
  EXPECT_EQ(check_syscall("opendir", "/d", std::ref(pointer)), &target);
  EXPECT_EQ(pointer.calls, 3);
}

TEST(CheckSyscall, RaisesTheErrorWithNameAndArgument) {
  struct Case {
    int eintr_first;
    int err;
    const char* name;
    const char* arg;
    const char* text;
  };
  const Case cases[] = {
      {0, ENOENT, "open", "/x", R"(Unix_error(ENOENT, "open", "/x"))"},
      {2, EAGAIN, "read", "", R"(Unix_error(EAGAIN, "read", ""))"},
      {1, EPIPE, "write", "a\"b", R"(Unix_error(EPIPE, "write", "a\"b"))"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto call = [&] {
      // This call never succeeds. With eintr_first 2, calls one and two give EINTR and the third
      // gives c.err, which must not be retried: 3 calls in all.
      errno = calls++ < c.eintr_first ? EINTR : c.err;
      return -1;
    };
    try {
      check_syscall(c.name, c.arg, call);
      ADD_FAILURE() << c.text;
    } catch (const Unix_error& e) {
      EXPECT_EQ(e.err(), c.err);
      EXPECT_EQ(e.call(), c.name);
      EXPECT_EQ(e.arg(), c.arg);
      EXPECT_EQ(exn_text(e), c.text);
    }
    EXPECT_EQ(calls, c.eintr_first + 1) << c.text;
  }
  Flaky<char*> pointer{1, ENOTDIR, nullptr, nullptr};
  try {
    check_syscall("mkdtemp", "/t", std::ref(pointer));
    ADD_FAILURE();
  } catch (const Unix_error& e) {
    EXPECT_EQ(exn_text(e), R"(Unix_error(ENOTDIR, "mkdtemp", "/t"))");
  }
}

TEST(CheckSyscall, OnceLetsEintrThrough) {
  Flaky<int> call{1, EINTR, 0, -1};
  try {
    check_syscall_once("poll", "", std::ref(call));
    ADD_FAILURE();
  } catch (const Unix_error& e) {
    EXPECT_EQ(exn_text(e), R"(Unix_error(EINTR, "poll", ""))");
  }
  EXPECT_EQ(call.calls, 1);
  // The single scripted failure is used up, so the same object now succeeds, and 0 counts as a
  // success.
  EXPECT_EQ(check_syscall_once("poll", "", std::ref(call)), 0);
}

TEST(RetryEintr, GivesOtherFailuresBackWithErrno) {
  Flaky<int> call{2, EINTR, 5, -1};
  EXPECT_EQ(retry_eintr(std::ref(call)), 5);
  EXPECT_EQ(call.calls, 3);
  int calls = 0;
  EXPECT_EQ(retry_eintr([&] {
              errno = calls++ == 0 ? EINTR : EAGAIN;
              return -1;
            }),
            -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(calls, 2);
}

// A real read blocked on an empty pipe, interrupted by a signal whose handler
// was installed without SA_RESTART, resumes and reads what comes later.
TEST(CheckSyscall, ResumesAReadInterruptedByASignal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto close_pipe = defer([&] {
    ::close(p[0]);
    ::close(p[1]);
  });

  // Atomic because it is counted while the reader is running; got and result are plain and are
  // read after join.
  std::atomic<int> attempts{0};
  char got = 0;
  ssize_t result = 0;
  test::Interruptible reader(
      [&] {
        try {
          result = check_syscall("read", "", [&] {
            attempts.fetch_add(1);
            return ::read(p[0], &got, 1);
          });
        } catch (...) {
          // read never returns -2, so an exception shows up in the check of result.
          result = -2;
        }
      },
      {SYS_read});
  const bool asleep = reader.wait_asleep();
  // A signal sent before the read blocks would interrupt nothing, hence the wait first.
  if (asleep) reader.interrupt();
  // Asleep in a read again: the first ended with EINTR and was made again; a
  // reader that gave up on EINTR has ended instead.
  const bool again = asleep && reader.wait_asleep();
  // EXPECT rather than ASSERT: returning here would skip the write that unblocks the reader.
  EXPECT_TRUE(asleep);
  EXPECT_TRUE(again);
  EXPECT_EQ(::write(p[1], "z", 1), 1);  // ends the read, whatever happened before
  reader.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got, 'z');
  EXPECT_GE(attempts.load(), 2);
}

TEST(Defer, RunsOnNormalExitAndOnException) {
  int runs = 0;
  { auto d = defer([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    auto d = defer([&] { ++runs; });
    // Unwinding destroys d before the handler's body starts, so runs is already 2 there.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(runs, 2);
  }
  {
    auto d = defer([&] { ++runs; });
    // A cancelled action does not run at scope exit, so the count stays at 2.
    d.cancel();
  }
  EXPECT_EQ(runs, 2);
}

TEST(Defer, ActionsRunInReverseOrder) {
  std::string order;
  {
    auto a = defer([&] { order += 'a'; });
    auto b = defer([&] { order += 'b'; });
  }
  EXPECT_EQ(order, "ba");
}

}  // namespace
}  // namespace q4
