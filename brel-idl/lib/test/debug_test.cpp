/*
 * Pins down the exact bytes, level and facility of the lines the logging functions produce, and
 * how thresholds, the disabled table, task names, exceptions and forks affect them. Tests on the
 * Logging fixture log through a Logger, then drain the captured lines with take() or lines() and
 * compare them with prefixes built by head(). Draining empties the store, so a second check in the
 * same test sees just what was logged since the first. Logging state is shared by the whole
 * process, so the fork test, which runs without the fixture, sets up and restores its own.
 */
#include "brel-idl/lib/debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "backtrace/testing/line_info.h"
#include "brel-idl/lib/test/capture.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/temp_directory.h"

namespace q4::debug::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// "YYYYMMDDThh:mm:ss.mmmZ|": digits where the template has 9.
bool is_time_field(std::string_view s) {
  constexpr std::string_view form = "99999999T99:99:99.999Z|";
  // The template is 23 characters long, the same 23 that expect_timed cuts out after the bracket.
  if (s.size() != form.size()) return false;
  // The cast matters because isdigit is undefined for a negative char other than EOF.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
  return true;
}

// A timed line: "[" then a time field, then `rest`.
void expect_timed(const std::string& line, const std::string& rest) {
  // One bracket plus 23 time characters make 24. A shorter line ends this helper here, before
  // substr(24) could throw, but the calling test goes on.
  ASSERT_GE(line.size(), 24u) << line;
  EXPECT_EQ(line[0], '[');
  EXPECT_TRUE(is_time_field(std::string_view(line).substr(1, 23))) << line;
  // Callers pass the remainder without its opening bracket, since the time field stands between
  // the two: head(...).substr(1) for ordinary lines.
  EXPECT_EQ(line.substr(24), rest);
}

TEST_F(Logging, LineBytesForEachLevel) {
  const Logger d = Make("q4d");
  d.debug("n=%d %s", 3, "x");
  d.info("Starting up...");
  // The percent sign arrives as an argument, not in the format, so it is copied through unchanged.
  d.warn("%s", "100% sure");
  // A line feed in the message stays in the one captured line; it is neither escaped nor split.
  d.error("two\nlines");
  EXPECT_EQ(take(), (std::vector<written>{
                        {facility::daemon, level::debug, head("debug", "q4d") + "n=3 x"},
                        {facility::daemon, level::info, head("info", "q4d") + "Starting up..."},
                        {facility::daemon, level::warning, head("warn", "q4d") + "100% sure"},
                        {facility::daemon, level::error, head("error", "q4d") + "two\nlines"},
                    }));
  // Spells the prefix out by hand, so that a mistake in head(), on which the other expectations
  // rest, would show. Empty thread and task names leave "<tid> ||q4d".
  EXPECT_THAT(head("debug", "q4d"), StartsWith("[debug|" + host + "|" + tid + " ||q4d] "));
}

TEST_F(Logging, ThreadNameAndTask) {
  const Logger d = Make("q4d");
  with_thread_named("worker", [&] {
    with_thread_associated("main", [&] { d.info("Starting up..."); });
  });
  EXPECT_THAT(lines(), ElementsAre(head("info", "q4d", "main", "worker") + "Starting up..."));
}

TEST_F(Logging, TimeFieldAndFormat) {
  // Nanoseconds are cut to milliseconds, not rounded: 123999999 gives .123, where rounding would
  // give .124.
  EXPECT_EQ(gettimestring_of(1797321109, 123999999), "20261215T07:51:49.123Z|");
  EXPECT_EQ(gettimestring_of(0, 5000000), "19700101T00:00:00.005Z|");
  EXPECT_EQ(format(false, "n", "app", "m"), head("app", "n") + "m");
  // Padding to five is a minimum: "app" gains two spaces, while the seven letters of "toolong" are
  // kept whole.
  EXPECT_EQ(format(false, "n", "toolong", "m"), head("toolong", "n") + "m");
  expect_timed(format(true, "n", "info", "m"), head("info", "n").substr(1) + "m");
}

TEST_F(Logging, FacilityIsReadForEveryLine) {
  const Logger d = Make("q4d");
  d.info("before");
  set_facility(facility::local5);
  // The logger was made while the facility was daemon, yet this line goes out under local5, so a
  // Logger must not keep the facility it was made under.
  d.info("after");
  EXPECT_EQ(get_facility(), facility::local5);
  auto w = take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].f, facility::daemon);
  EXPECT_EQ(w[1].f, facility::local5);
}

TEST_F(Logging, AuditBypassesEveryFilter) {
  const Logger d = Make("q4d");
  set_facility(facility::local5);
  set_level(level::emergency);
  // With the threshold at emergency and the module disabled, an ordinary line of this logger would
  // be dropped; audit lines still come out, under local6 rather than the local5 set above.
  disable("q4d");
  with_thread_associated("main", [&] {
    // audit returns the text it wrote, time field included, which lets the captured line be
    // compared with it exactly although the time is not known beforehand.
    const std::string line = d.audit("user %s did %d", "u", 7);
    expect_timed(line, "audit|" + host + "|" + tid + " |main|q4d] user u did 7");
    EXPECT_EQ(d.audit(audit_form::raw, "raw %d%%", 5), "raw 5%");
    EXPECT_EQ(take(), (std::vector<written>{{facility::local6, level::info, line},
                                            {facility::local6, level::info, "raw 5%"}}));
  });
}

TEST_F(Logging, DisabledPairs) {
  const Logger d = Make("q4d");
  const Logger other = Make("other");
  disable("q4d");
  disable("q4d");
  disable("x", level::notice);
  // Disabling a module without a level adds four pairs, debug, info, warning and error; the repeat
  // adds nothing, and the pair for "x" makes five. Notice and critical of q4d therefore still get
  // through below.
  EXPECT_EQ(disabled_modules().size(), 5u);
  d.debug("1");
  d.info("2");
  d.warn("3");
  d.error("4");
  other.error("5");
  output_log("q4d", level::notice, "note", "6");
  output_log("q4d", level::critical, "crit", "7");
  EXPECT_THAT(lines(), ElementsAre(head("error", "other") + "5", head("note", "q4d") + "6", head("crit", "q4d") + "7"));
  enable("q4d", level::info);
  // Removing a pair that is not in the table has no effect.
  remove_from_stoplist("absent", level::info);
  d.info("8");
  // Still silent: enabling info left the debug pair in place.
  d.debug("9");
  EXPECT_THAT(lines(), ElementsAre(head("info", "q4d") + "8"));
  add_to_stoplist("q4d", level::info);
  EXPECT_TRUE(is_disabled("q4d", level::info));
  // Without a level, enable lifts the info pair just added for q4d but leaves the pair of "x"
  // alone.
  enable("q4d");
  EXPECT_FALSE(is_disabled("q4d", level::info));
  EXPECT_TRUE(is_disabled("x", level::notice));
}

TEST_F(Logging, ThresholdAndReset) {
  const Logger d = Make("q4d");
  set_level(level::error);
  disable("q4d", level::debug);
  int calls = 0;
  d.warn("%d", ++calls);
  d.error("%d", ++calls);
  output_log("q4d", level::critical, "crit", "c");
  // Arguments are evaluated even when the line is dropped: the silenced warn raises the count to
  // 1, so the error line prints 2.
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(lines(), ElementsAre(head("error", "q4d") + "2", head("crit", "q4d") + "c"));
  reset_levels();
  EXPECT_TRUE(disabled_modules().empty());
  // This line needs both resets, as the threshold and the disabled debug pair would each have
  // dropped it.
  d.debug("d");
  EXPECT_THAT(lines(), ElementsAre(head("debug", "q4d") + "d"));
}

TEST_F(Logging, NestedTasks) {
  const Logger d = Make("q4d");
  with_thread_associated("outer", [&] {
    d.info("a");
    // The value of the body is handed back to the caller, and the task "outer" is in force again
    // afterwards, as line "c" shows.
    const int r = with_thread_associated("inner", [&] {
      d.info("b");
      return 42;
    });
    EXPECT_EQ(r, 42);
    d.info("c");
  });
  d.info("d");
  std::thread([&] { with_thread_associated("elsewhere", [] {}); }).join();
  EXPECT_THAT(lines(), ElementsAre(head("info", "q4d", "outer") + "a", head("info", "q4d", "inner") + "b",
                                   head("info", "q4d", "outer") + "c", head("info", "q4d") + "d"));
}

// Kept out of line so that the raise point has a stack frame of its own in the backtraces examined
// below.
[[gnu::noinline]] void fail() { throw Failure("boom"); }

TEST_F(Logging, FailureInsideTaskIsLoggedAndRethrown) {
  std::exception_ptr thrown;
  with_thread_associated("outer", [&] {
    try {
      with_thread_associated("t", [&] {
        try {
          fail();
        } catch (...) {
          // Keeps a reference to the exception in flight, to be compared with the one that leaves
          // the task.
          thrown = std::current_exception();
          throw;
        }
      });
      ADD_FAILURE() << "not rethrown";
    } catch (...) {
      // Two exception_ptr values are equal when they refer to the same exception object, so
      // rethrowing a new or copied one would fail here.
      EXPECT_EQ(std::current_exception(), thrown);
    }
  });
  const std::vector<written> w = take();
  // At least four lines: the failure, the "Raised" line, one or more numbered frames, and an empty
  // last piece. The assertion also guards the indexing below.
  ASSERT_GE(w.size(), 4u);
  // The prefix names "outer", not "t": the failing task's association has already been undone when
  // its failure is logged.
  EXPECT_EQ(w[0], (written{facility::daemon, level::error,
                           head("error", "backtrace", "outer") + "t failed with exception Failure(\"boom\")"}));
  EXPECT_EQ(w[1].line, head("error", "backtrace", "outer") + "Raised Failure(\"boom\")");
  EXPECT_THAT(w[2].line, StartsWith(head("error", "backtrace", "outer") + "1/"));
  EXPECT_NE(w[2].line.find(" Raised at file "), std::string::npos) << w[2].line;
  if (backtrace::testing::has_line_information()) {
    EXPECT_NE(w[2].line.find("debug_test.cpp"), std::string::npos) << w[2].line;
  }
  EXPECT_EQ(w.back().line, head("error", "backtrace", "outer"));  // the piece after the last newline
  for (const auto& x : w) EXPECT_EQ(x.l, level::error);
}

TEST_F(Logging, FailureWithoutOuterTableShowsTheRaisePoint) {
  EXPECT_THROW(with_thread_associated("t", [] { fail(); }), Failure);
  const std::vector<std::string> l = lines();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], head("error", "backtrace") + "t failed with exception Failure(\"boom\")");
  if (backtrace::testing::has_line_information()) {
    EXPECT_NE(l[2].find("debug_test.cpp"), std::string::npos) << l[2];
  }
}

TEST_F(Logging, LogAndIgnoreExnAndDisablingBacktraceLines) {
  const Logger d = Make("q4d");
  d.log_and_ignore_exn([] { fail(); });
  const std::vector<written> w = take();
  ASSERT_GE(w.size(), 2u);
  // An ignored exception is reported at debug level, unlike the error level of a failing task, and
  // under the module "backtrace" rather than the logger's own name.
  EXPECT_EQ(w[0], (written{facility::daemon, level::debug, head("debug", "backtrace") + "Raised Failure(\"boom\")"}));
  disable("backtrace");
  // Disabling the module silences the report, but the exception still reaches the caller.
  EXPECT_THROW(with_thread_associated("t", [] { fail(); }), Failure);
  d.log_and_ignore_exn([] { fail(); });
  EXPECT_TRUE(take().empty());
}

TEST_F(Logging, RecordLogBacktraceIsOneEscapedLine) {
  const Logger d = Make("q4d");
  try {
    fail();
  } catch (...) {
    d.log_backtrace();
  }
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_THAT(l[0], StartsWith(head("debug", "q4d") + "1/"));
  // Line feeds between frames become a backslash and an "n", so the second frame follows on the
  // same line.
  EXPECT_NE(l[0].find("\\n2/"), std::string::npos) << l[0];
  EXPECT_EQ(l[0].find('\n'), std::string::npos);
}

TEST_F(Logging, EchoPrintsTimedLines) {
  ::testing::internal::CaptureStdout();
  log_to_stdout();
  Make("q4d").info("echoed");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The echo carries a time field and a closing line feed; the line writer is given the same line
  // without either.
  expect_timed(out, head("info", "q4d").substr(1) + "echoed\n");
  EXPECT_THAT(lines(), ElementsAre(head("info", "q4d") + "echoed"));
}

TEST_F(Logging, HeldLineKeepsItsPlaceAmongTheThreadsLines) {
  const Logger d = Make("q4d");
  // The explicit length carries the text past the embedded NUL; it counts 6 + 1 + 3 characters and
  // the literal's own terminator. The line written later stops at the first NUL, as "held 1".
  d.debug_text_held(std::string_view("held 1\0cut", 11));
  EXPECT_TRUE(take().empty());
  std::thread([&] { d.info("another thread"); }).join();  // does not release it
  // Writes the held line first and then its own, so the thread's order is kept.
  d.warn("next");
  d.debug_text_held("held 2");
  d.debug_text_held("held 3");  // writes the first
  write_held_line();
  // Nothing is held any more, so this second call writes nothing.
  write_held_line();
  set_level(level::info);
  // Debug is below the threshold now, so the text is not held and the next call has nothing to
  // write.
  d.debug_text_held("dropped");
  write_held_line();
  std::vector<written> w = take();
  ASSERT_EQ(w.size(), 5u);
  // Only the ending is compared, because the prefix carries the other thread's id, not the
  // fixture's.
  EXPECT_THAT(w[0].line, ::testing::EndsWith("|q4d] another thread"));
  EXPECT_EQ(w[1], (written{facility::daemon, level::debug, head("debug", "q4d") + "held 1"}));
  EXPECT_EQ(w[2], (written{facility::daemon, level::warning, head("warn", "q4d") + "next"}));
  EXPECT_EQ(w[3], (written{facility::daemon, level::debug, head("debug", "q4d") + "held 2"}));
  EXPECT_EQ(w[4], (written{facility::daemon, level::debug, head("debug", "q4d") + "held 3"}));
}

TEST_F(Logging, LoggerNamesAndHostLabel) {
  Make("b");
  Make("a");
  Make("b");
  Make("\xff");
  const auto keys = get_all_debug_keys();
  // Reading backwards must give ascending order, so the keys come in descending order. Bytes
  // compare as unsigned, which puts "\xff" first.
  EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
  EXPECT_EQ(keys.front(), "\xff");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "b"), 1);
  invalidate_hostname_cache();
  backtrace::set_my_name("reset");
  // Logging a line after the invalidation looks the host name up again, and that also replaces the
  // "reset" label with "<program> @ <host>".
  Make("q4d").info("x");
  EXPECT_EQ(*backtrace::my_name(), std::string(program_invocation_short_name) + " @ " + host);
}

// Children forked while other threads log can log at once: no lock of the
// logging path (the level table, with a pair disabled so that every line takes
// it; the logger names; the host name, refilled now and then; the system-log
// connection, to a logger of the test's that is never read; the utility
// libraries' front end, whose reports below the front end's level are dropped
// after it has found their logger) is left held in them by a thread they do
// not have.
TEST(LoggingFork, ChildrenOfThreadsThatLogCanLog) {
  static constexpr logs::Source kFront{"forking-front", "the fork test's reports"};
  constexpr int kChildren = 64;
  q4::test::TempDirectory dir("q4-fork");
  const unixext::Fd logger = unixext::unix_datagram(dir.path("log"));
  syslog::set_log_path(dir.path("log"));
  // Without a line writer the lines go to the system-log socket set above.
  set_line_writer(nullptr);
  disable("elsewhere", level::debug);
  Make("forking").debug("before the threads");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        Make("forking").debug("thread %d line %d", t, i);
        logs::report(kFront, logs::Level::debug, "dropped");
        if (t == 0 && i % 64 == 0) invalidate_hostname_cache();
      }
    });
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      logs::report(kFront, logs::Level::debug, "child");
      // A name the parent never registered, so the child has to add to the logger names and not
      // merely find one.
      Make("forked").info("child %d", c);
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  stop = true;
  for (auto& t : threads) t.join();
  const int exited = q4::test::reap_children(children, 20);
  // There is no fixture here to undo the changes, so the test does it before its expectations.
  reset_levels();
  syslog::set_log_path("/dev/log");
  EXPECT_EQ(children.size(), std::size_t{kChildren});
  EXPECT_EQ(exited, kChildren);
}

// A child of fork shows its own thread id, not that of the thread that forked.
TEST_F(Logging, AChildOfForkShowsItsOwnThreadId) {
  Make("q4d").info("parent");
  // Empties the store before the fork; the child inherits a copy of it and expects exactly one
  // line, its own.
  take();
  const pid_t pid = ::fork();
  if (pid == 0) {
    Make("q4d").info("child");
    // In a forked child the one thread's id equals the process id, so getpid() gives the expected
    // field. The verdict travels back as the exit status, since the child's memory is not shared
    // with the parent.
    const std::vector<std::string> l = lines();
    ::_exit(l.size() == 1 && l[0].find("|" + std::to_string(::getpid()) + " |") != std::string::npos ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(q4::test::reap_children({pid}, 20), 1);
}

TEST(SplitC, Pieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // There is one more piece than there are separators: no text gives one empty piece, and a
  // trailing separator gives an empty last one.
  const Case cases[] = {{"", {""}}, {"a", {"a"}}, {"a\nb\n", {"a", "b", ""}}, {"\n\n", {"", "", ""}}};
  for (const auto& c : cases) EXPECT_EQ(split_c('\n', c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace q4::debug::testing
