#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brel-idl/lib/debug.h"
#include "brel-idl/lib/test/capture.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "testing/child.h"

namespace q4::debug::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(Logging, FrontEndReportsOfWarningAndAboveAreRouted) {
  auto before = spdlog::get("lib") ? spdlog::get("lib") : spdlog::create<spdlog::sinks::null_sink_mt>("lib");
  before->set_level(spdlog::level::trace);
  init_logs();
  before->info("dropped {}", 1);
  before->debug("dropped");
  before->warn("w {}", 2);
  before->error("e");
  before->critical("c");
  spdlog::warn("from the default logger");
  auto later = spdlog::default_logger()->clone("later");
  later->warn("cloned");
  later->info("dropped");
  EXPECT_EQ(take(), (std::vector<written>{
                        {facility::daemon, level::warning, head("warn", "lib") + "w 2"},
                        {facility::daemon, level::error, head("error", "lib") + "e"},
                        {facility::daemon, level::error, head("error", "lib") + "c"},
                        {facility::daemon, level::warning, head("warn", "") + "from the default logger"},
                        {facility::daemon, level::warning, head("warn", "later") + "cloned"},
                    }));
  disable("lib", level::warning);
  before->warn("silenced by the disabled table");
  set_level(level::critical);
  before->error("silenced by the threshold");
  EXPECT_TRUE(take().empty());
}

const logs::Source kSource{"front", "the front-end tests' reports"};

// Runs f on a thread of its own; false when it has not returned within
// `seconds` (the thread is then left behind: for children that end at once).
bool returns(std::function<void()> f, double seconds = 10) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([f = std::move(f), done] {
    f();
    done->store(true);
  }).detach();
  return q4::test::wait_until([&] { return done->load(); }, seconds);
}

// Writes the line and a line feed on standard output, waiting for room, one
// line at a time.
void line_to_stdout(facility, level, std::string_view line) {
  static std::mutex* const lock = new std::mutex;
  const std::lock_guard<std::mutex> guard(*lock);
  const std::string text = std::string(line) + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(1, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}
void discard_line(facility, level, std::string_view) {}

// The routes a front-end line takes to standard output.
enum class route { front_end_stdout, core_echo, blocking_line_writer };

// In a child whose standard output is a pipe nobody reads for now, one thread
// writes a long front-end line, which fills the pipe. Meanwhile a fork returns
// (its child reports below the level and exits), and a report below the level
// returns, at once; another thread's line waits. Once the pipe is read, both
// lines come out whole. Exit codes: 2, the fork waited; 3, the report below
// the level waited; 4, a line not whole.
[[noreturn]] void blocked_line_scenario(route how) {
  std::fflush(stdout);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0 || ::dup2(p[1], 1) != 1) std::_Exit(10);
  ::close(p[1]);
  const int room = ::fcntl(p[0], F_SETPIPE_SZ, 4096);
  if (how != route::front_end_stdout) {
    init_logs();
    if (how == route::core_echo) log_to_stdout();
    set_line_writer(how == route::core_echo ? &discard_line : &line_to_stdout);
  }
  const std::string long_text(1 << 16, 'x');
  std::thread writer([&] { logs::warn(kSource, long_text); });
  const bool full = q4::test::wait_until([&] {
    int queued = 0;
    return ::ioctl(p[0], FIONREAD, &queued) == 0 && queued >= room;
  });
  if (!full) std::_Exit(11);
  pid_t child = -1;
  if (!returns([&] {
        child = ::fork();
        if (child == 0) {
          logs::report(kSource, logs::Level::debug, "below the level, in the child");
          ::_exit(0);
        }
      }))
    std::_Exit(2);
  if (child < 0 || q4::test::reap_children({child}, 10) != 1) std::_Exit(2);
  if (!returns([] { logs::report(kSource, logs::Level::debug, "below the level"); })) std::_Exit(3);
  std::thread second([] { logs::warn(kSource, "second"); });
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  writer.join();
  second.join();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);  // the pipe's last writer: the reader sees its end
  reader.join();
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  const bool whole = lines.size() == 2 && lines[0].ends_with("] " + long_text) && lines[1].ends_with("] second") &&
                     out.find("below") == std::string::npos && out.ends_with('\n');
  if (!whole) std::fprintf(stderr, "%zu lines: %s\n", lines.size(), out.substr(0, 300).c_str());
  std::_Exit(whole ? 0 : 4);
}

TEST(FrontEndFork, AForkNeverWaitsForALineBeingWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const route how : {route::front_end_stdout, route::core_echo, route::blocking_line_writer}) {
    SCOPED_TRACE(static_cast<int>(how));
    EXPECT_EXIT(blocked_line_scenario(how), ::testing::ExitedWithCode(0), "");
  }
}

// The lines a writer of the tests below was given. Never destroyed.
std::vector<std::string>& given() {
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

void forking_writer(facility, level, std::string_view line) {
  given().emplace_back(line);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0 || q4::test::reap_children({pid}, 10) != 1) std::_Exit(5);
}
void reporting_once_writer(facility, level, std::string_view line) {
  static bool reported = false;
  given().emplace_back(line);
  if (!std::exchange(reported, true)) logs::warn(kSource, "reported by the writer");
}
void reporting_writer(facility, level, std::string_view line) {
  given().emplace_back(line);
  logs::warn(kSource, "reported by the writer");
}

// In a child: a front-end line through a line writer that forks, or reports
// through the front end once, or on every line, returns (exit code 2 when it
// waits), and the writer gets the lines `expected` ends them with.
[[noreturn]] void writer_scenario(line_writer writer, std::vector<std::string> expected) {
  init_logs();
  set_line_writer(writer);
  if (!returns([] { logs::warn(kSource, "first"); })) std::_Exit(2);
  const std::vector<std::string>& lines = given();
  bool as_expected = lines.size() == expected.size();
  for (std::size_t i = 0; as_expected && i < lines.size(); ++i) as_expected = lines[i].ends_with("] " + expected[i]);
  std::_Exit(as_expected ? 0 : 3);
}

TEST(FrontEndWriter, AWriterThatForksOrReportsThroughTheFrontEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writer_scenario(&forking_writer, {"first"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writer_scenario(&reporting_once_writer, {"first", "reported by the writer"}),
              ::testing::ExitedWithCode(0), "");
  // Reported on every line: the report made while its own line is written is
  // dropped.
  EXPECT_EXIT(writer_scenario(&reporting_writer, {"first", "reported by the writer"}), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace q4::debug::testing
