#include "backtrace/lib/backtrace.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backtrace/testing/line_info.h"
#include "testing/child.h"

namespace q4::backtrace {
namespace {

t one(const std::string& file, int line) { return t({frame{"p", file, line}}); }

std::exception_ptr make(const std::string& name) { return std::make_exception_ptr(Exn(name)); }

[[gnu::noinline]] void raise_here() { throw Exn("Test.Raised"); }

// Symbolises a fresh raise point; true when that gave frames.
bool symbolise_a_raise_point() {
  try {
    raise_here();
  } catch (const Exn& e) {
    return !t::of_raise_point(e.raise_point(), my_name()).frames().empty();
  }
  return false;
}

// Mappings of this program's own file in this process.
int own_file_mappings() {
  char exe[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return -1;
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(std::string(" ") + exe)) ++n;
  return n;
}

// Meant for a fresh process: `threads` threads symbolise a raise point for
// the first time all at once. Ends the process with the number of mappings of
// the program's file that this added (each copy of the debug information
// keeps its own).
[[noreturn]] void first_symbolisations(int threads) {
  const int before = own_file_mappings();
  std::latch start(threads);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&start] {
      start.arrive_and_wait();
      (void)symbolise_a_raise_point();
    });
  for (auto& th : ts) th.join();
  std::_Exit(std::clamp(own_file_mappings() - before, 0, 255));
}

// Meant for a fresh process: forks while another thread makes the process's
// first symbolisation, which reads the debug information under the
// symboliser's lock (it maps the program's file meanwhile), and the child
// symbolises in turn. Ends the process with 0 when the child did so within a
// generous bound, 1 when it failed, 2 when it hung and was killed.
[[noreturn]] void fork_during_first_symbolisation() {
  const int before = own_file_mappings();
  std::atomic<bool> read{false};  // the reader is done (a build without debug information maps nothing)
  std::thread reader([&] {
    symbolise_a_raise_point();
    read = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  while (own_file_mappings() <= before && !read && q4::test::since(t0) < 60) {
  }
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(symbolise_a_raise_point() ? 0 : 1);
  int status = 0;
  const bool ended = q4::test::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  reader.join();
  std::_Exit(!ended ? 2 : WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The thread that makes the process's first symbolisation inside a fork.
struct Inside_fork {
  int mappings_before = 0;
  std::atomic<bool> done{false};
  std::thread thread;
};
Inside_fork* inside_fork = nullptr;

// Meant for a fresh process: a prepare handler of its own starts the
// process's first symbolisation on another thread while a fork is under way,
// and lets the fork go on once that thread holds the symboliser's lock (it
// maps the program's file meanwhile, to read the debug information) or is
// done. The child symbolises in turn. Ends the process with 0 when the child
// did so, 1 when it failed, 2 when it hung (its alarm ended it).
[[noreturn]] void fork_while_the_first_symbolisation_starts() {
  inside_fork = new Inside_fork;
  inside_fork->mappings_before = own_file_mappings();
  ::pthread_atfork(
      [] {
        inside_fork->thread = std::thread([] {
          (void)symbolise_a_raise_point();
          inside_fork->done = true;
        });
        (void)q4::test::wait_until(
            [] { return inside_fork->done || own_file_mappings() > inside_fork->mappings_before; });
      },
      nullptr, nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    std::_Exit(symbolise_a_raise_point() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  inside_fork->thread.join();
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

TEST(Backtrace, ToStringHum) {
  const t bt({frame{"q4d @ h", "a.cpp", 12}, frame{"q4d @ h", "b.cpp", 3}});
  EXPECT_EQ(to_string_hum(bt),
            "1/2 q4d @ h Raised at file a.cpp, line 12\n"
            "2/2 q4d @ h Called from file b.cpp, line 3\n");
  EXPECT_EQ(to_string_hum(empty), "");
}

TEST(Backtrace, WithoutTableGivesWarningFrame) {
  set_my_name("label");
  const auto e = make("E");
  add(e, one("x", 1));
  is_important(e);
  const std::string expected =
      "(Thread " + std::to_string(thread_id()) + " has no backtrace table. Was with_backtraces called?";
  EXPECT_EQ(get(e).frames(), (std::vector<frame>{{"label", expected, 0}}));
  EXPECT_EQ(remove(e).frames(), (std::vector<frame>{{"label", expected, 0}}));
}

TEST(Backtrace, RingKeepsTheLastHundredAdditions) {
  struct Case {
    int later_additions;
    bool still_there;
  };
  for (const Case c : {Case{99, true}, Case{100, false}}) {
    auto r = with_backtraces([&] {
      const auto e = make("E");
      add(e, one("e.cpp", 1));
      for (int i = 0; i < c.later_additions; ++i) add(make("Other"), one("o.cpp", i));
      return get(e);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->empty(), !c.still_there) << c.later_additions;
  }
}

TEST(Backtrace, JoinsOldestFirstAndKeepsRepeatsOnce) {
  auto r = with_backtraces([] {
    const auto e = make("E");
    const auto same_value = make("E");
    add(e, one("first.cpp", 1));
    add(e, one("first.cpp", 1));
    add(same_value, one("other.cpp", 9));
    add(e, one("second.cpp", 2));
    add(e, one("first.cpp", 1));
    return get(e).frames();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<frame>{{"p", "first.cpp", 1}, {"p", "second.cpp", 2}, {"p", "first.cpp", 1}}));
}

TEST(Backtrace, RemoveEmptiesAndReraiseMoves) {
  auto r = with_backtraces([] {
    const auto old_exn = make("Old");
    const auto new_exn = make("New");
    add(old_exn, one("old.cpp", 4));
    try {
      reraise(old_exn, new_exn);
    } catch (...) {
      EXPECT_EQ(std::current_exception(), new_exn);
    }
    EXPECT_TRUE(get(old_exn).empty());
    EXPECT_EQ(remove(new_exn), one("old.cpp", 4));
    EXPECT_TRUE(get(new_exn).empty());
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Backtrace, WithBacktracesReturnsTheRecordAndNests) {
  std::exception_ptr inner_exn;
  auto outer = with_backtraces([&] {
    auto inner = with_backtraces([&]() -> int {
      try {
        raise_here();
      } catch (...) {
        inner_exn = std::current_exception();
        is_important(inner_exn);
        throw;
      }
      return 0;
    });
    EXPECT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().exn, inner_exn);
    EXPECT_FALSE(inner.error().backtrace.empty());
    // The outer call shares the table, which outlives the inner call.
    EXPECT_EQ(get(inner_exn), inner.error().backtrace);
    throw std::runtime_error("outer");
  });
  ASSERT_FALSE(outer.has_value());
  EXPECT_TRUE(outer.error().backtrace.empty());
  EXPECT_TRUE(get(inner_exn).frames().at(0).filename.starts_with("(Thread"));
}

TEST(Backtrace, RaisePointPrintsTheThrowSiteFirst) {
  set_my_name("proc");
  auto r = with_backtraces([] {
    try {
      raise_here();
    } catch (...) {
      is_important(std::current_exception());
      is_important(std::current_exception());
      return remove(std::current_exception());
    }
    return t{};
  });
  ASSERT_TRUE(r.has_value());
  const std::vector<frame> frames = r->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].process, "proc");
  if (testing::has_line_information()) {
    EXPECT_NE(frames[0].filename.find("backtrace_test.cpp"), std::string::npos) << to_string_hum(*r);
    EXPECT_GT(frames[0].line, 0);
  }
  const std::string text = to_string_hum(*r);
  EXPECT_EQ(text.rfind("1/", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Backtrace, ForeignExceptionsRecordNothingAndTablesArePerThread) {
  auto r = with_backtraces([] {
    const auto e = std::make_exception_ptr(std::runtime_error("x"));
    is_important(e);
    EXPECT_TRUE(get(e).empty());
    add(e, one("here.cpp", 1));
    bool other_has_table = true;
    std::thread([&] { other_has_table = !get(e).frames()[0].filename.starts_with("(Thread"); }).join();
    EXPECT_FALSE(other_has_table);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(BacktraceDeathTest, ConcurrentFirstSymbolisationsShareOneCopyOfTheDebugInformation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto exit_code = [](int& out) {
    return [&out](int status) {
      out = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return out >= 0;
    };
  };
  int alone = -1, together = -1;
  EXPECT_EXIT(first_symbolisations(1), exit_code(alone), "");
  EXPECT_EXIT(first_symbolisations(8), exit_code(together), "");
  EXPECT_EQ(together, alone);
}

// A fork waits for the symbolisation in progress, so the child finds the
// symboliser free and whole.
TEST(BacktraceDeathTest, AChildForkedDuringSymbolisationCanSymbolise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_during_first_symbolisation(), ::testing::ExitedWithCode(0), "");
}

// A fork made while another thread starts the process's first symbolisation
// (from the fork's own prepare step, so that the thread is inside it when the
// process is copied) leaves the child a symboliser it can use.
TEST(BacktraceDeathTest, AChildForkedWhileTheFirstSymbolisationStartsCanSymbolise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_the_first_symbolisation_starts(), ::testing::ExitedWithCode(0), "");
}

// A detached thread still reading the process label while the process exits
// must find it intact. (Reading a destroyed label can also deadlock the exit;
// the alarm ends such a child.)
TEST(BacktraceDeathTest, ProcessLabelOutlivesExit) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        set_my_name("label");
        auto* started = new std::atomic<bool>(false);
        std::thread([started] {
          for (;;) {
            if (my_name()->empty()) std::abort();
            started->store(true);
          }
        }).detach();
        while (!started->load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Children forked while other threads read and set the process label read
// it at once: no lock of the label is left held in them.
TEST(BacktraceFork, ChildrenOfThreadsThatReadTheLabelCanReadIt) {
  constexpr int kChildren = 64;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        if (t == 0 && i % 64 == 0) set_my_name(i % 128 == 0 ? "label" : "other label");
        if (my_name()->empty()) std::abort();
      }
    });
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(my_name()->empty() ? 1 : 0);
    if (pid > 0) children.push_back(pid);
  }
  stop = true;
  for (auto& t : threads) t.join();
  const int exited = q4::test::reap_children(children, 20);
  EXPECT_EQ(children.size(), std::size_t{kChildren});
  EXPECT_EQ(exited, kChildren);
}

// A child of fork gives its own thread id, from the main thread (whose id is
// the process id) and from another thread, each having read its id before
// the fork; so does the warning frame that shows it.
TEST(BacktraceFork, AChildGivesItsOwnThreadId) {
  auto fork_and_check = [] {
    const std::int64_t before = thread_id();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::int64_t own = ::gettid();
      const auto e = make("E");
      is_important(e);
      const std::string shown = get(e).frames().at(0).filename;
      const bool ok = thread_id() == own && own != before && shown.find(std::to_string(own)) != std::string::npos;
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  std::vector<pid_t> children{fork_and_check()};
  std::thread([&] { children.push_back(fork_and_check()); }).join();
  EXPECT_EQ(q4::test::reap_children(children, 20), 2);
}

}  // namespace
}  // namespace q4::backtrace
