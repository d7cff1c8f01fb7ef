// The front end's standard-output sink, in children whose descriptor 1 is a
// file or a pipe the test made.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "testing/child.h"

namespace q4::logs {
namespace {

const Source kSource{"stdout-sink", "the standard-output tests' reports"};

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

// Whether `line` is the front-end line of `message`: a header of its own,
// then the message.
bool is_report(std::string_view line, const std::string& message) {
  return line.starts_with('[') && line.ends_with("] " + message) && line.size() < message.size() + 100;
}

// In a child: descriptor 1 becomes a fresh file, with stdout fully buffered
// as it is on a file. Gives the file's descriptor.
int stdout_to_file() {
  std::fflush(stdout);
  const int fd = ::memfd_create("stdout", MFD_CLOEXEC);
  if (fd < 0 || ::dup2(fd, 1) != 1) std::_Exit(10);
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  return fd;
}

std::string contents(int fd) {
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Ends the child: 0 when `ok`, else 4, with `out` shown when there is one.
[[noreturn]] void exit_checked(bool ok, const std::string& out = "") {
  if (!ok && !out.empty()) std::fprintf(stderr, "output: %s\n", out.substr(0, 600).c_str());
  std::_Exit(ok ? 0 : 4);
}

// A report comes after what its thread printed before it, through printf or
// std::cout, and before what it prints after; with descriptor 1 closed, it is
// dropped.
[[noreturn]] void order_scenario() {
  const int file = stdout_to_file();
  std::printf("step 1\n");
  warn(kSource, "warning 1");
  std::cout << "step 2\n";
  warn(kSource, "warning 2");
  std::printf("step 3\n");
  std::fflush(stdout);
  const std::string out = contents(file);
  const std::vector<std::string> l = lines_of(out);
  const bool ordered = l.size() == 5 && l[0] == "step 1" && is_report(l[1], "warning 1") && l[2] == "step 2" &&
                       is_report(l[3], "warning 2") && l[4] == "step 3";
  ::close(1);
  warn(kSource, "dropped");
  exit_checked(ordered && contents(file) == out, out);
}

// The number a text begins with, followed by a blank; -1 when it has none.
int leading_number(std::string_view text) {
  int n = -1;
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, n);
  return error == std::errc{} && end != text.data() && end != last && *end == ' ' ? n : -1;
}

// The number n of a text that begins "<tag> <n> "; -1 when it does not.
int number_after(std::string_view text, std::string_view tag) {
  if (!text.starts_with(tag) || !text.substr(tag.size()).starts_with(' ')) return -1;
  return leading_number(text.substr(tag.size() + 1));
}

// The message of what may be a front-end line: what follows its header.
std::string_view message_of(std::string_view line) {
  const std::size_t header_end = line.rfind("] ");
  return header_end == std::string_view::npos ? std::string_view{} : line.substr(header_end + 2);
}

std::string program_line(int i) { return "print " + std::to_string(i) + " " + std::string(80, 'p'); }
std::string report_message(int i) { return "report " + std::to_string(i) + " " + std::string(80, 'r'); }

// One thread prints lines, each with one printf, while another reports; each
// keeps within a few lines of the other, so that their lines interleave. No
// line of either comes out cut, and each kind comes out in order.
[[noreturn]] void mixed_scenario() {
  constexpr int kLines = 1000;
  const int file = stdout_to_file();
  std::atomic<int> printed{0}, reported{0};
  const auto keep_pace = [](const std::atomic<int>& other, int i) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (other.load() + 4 < i) {
      if (std::chrono::steady_clock::now() > give_up) std::_Exit(11);
      std::this_thread::yield();
    }
  };
  std::thread printer([&] {
    for (int i = 0; i < kLines; ++i) {
      keep_pace(reported, i);
      std::printf("%s\n", program_line(i).c_str());
      printed = i + 1;
    }
  });
  std::thread reporter([&] {
    for (int i = 0; i < kLines; ++i) {
      keep_pace(printed, i);
      warn(kSource, report_message(i));
      reported = i + 1;
    }
  });
  printer.join();
  reporter.join();
  std::fflush(stdout);
  const std::string out = contents(file);
  int next_print = 0, next_report = 0, cut = 0;
  for (const std::string& line : lines_of(out)) {
    const int p = number_after(line, "print");
    const int r = number_after(message_of(line), "report");
    if (p >= 0 && line == program_line(p)) {
      next_print += p == next_print;
    } else if (r >= 0 && is_report(line, report_message(r))) {
      next_report += r == next_report;
    } else if (cut++ == 0) {
      std::fprintf(stderr, "first cut line: %s\n", line.substr(0, 200).c_str());
    }
  }
  if (cut > 0) std::fprintf(stderr, "%d lines cut\n", cut);
  exit_checked(cut == 0 && next_print == kLines && next_report == kLines && out.ends_with('\n'));
}

TEST(LogsStdout, ReportsKeepTheirPlaceAmongTheProgramsOwnOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(order_scenario(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(mixed_scenario(), ::testing::ExitedWithCode(0), "");
}

struct Burst {
  std::size_t length;  // of each message
  int per_thread;
};

std::string burst_message(int thread, int i, std::size_t length) {
  std::string m = "t" + std::to_string(thread) + " " + std::to_string(i) + " ";
  m.resize(length, 'x');
  return m;
}

// Four threads report on a non-blocking standard output, a pipe read
// slowly: each read takes what the pipe holds, and the next waits until it is
// half full again, so that the threads find it full in between. Every line
// comes out whole, none lost, each thread's in order.
[[noreturn]] void nonblocking_scenario(Burst burst) {
  constexpr int kThreads = 4;
  std::fflush(stdout);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::_Exit(10);
  const int room = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  if (room <= 0 || ::fcntl(p[1], F_SETFL, O_NONBLOCK) != 0 || ::dup2(p[1], 1) != 1) std::_Exit(10);
  ::close(p[1]);
  std::atomic<bool> written{false};
  std::string out;
  std::thread reader([&] {
    std::vector<char> buf(static_cast<std::size_t>(room));
    for (ssize_t n; (n = ::read(p[0], buf.data(), buf.size())) > 0;) {
      out.append(buf.data(), static_cast<std::size_t>(n));
      test::wait_until([&] {
        int queued = 0;
        return written.load() || (::ioctl(p[0], FIONREAD, &queued) == 0 && queued >= room / 2);
      });
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, burst] {
      for (int i = 0; i < burst.per_thread; ++i) warn(kSource, burst_message(t, i, burst.length));
    });
  for (auto& t : threads) t.join();
  written = true;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 1) != 1) std::_Exit(10);  // the pipe's last writer: the reader sees its end
  reader.join();
  std::vector<int> next(kThreads, 0);
  int whole = 0;
  for (const std::string& line : lines_of(out)) {
    const std::string_view message = message_of(line);
    const int t = message.starts_with('t') ? leading_number(message.substr(1)) : -1;
    if (t < 0 || t >= kThreads) continue;
    const int i = leading_number(message.substr(message.find(' ') + 1));
    if (i < 0 || !is_report(line, burst_message(t, i, burst.length))) continue;
    ++whole;
    next[t] += i == next[t];
  }
  const int expected = kThreads * burst.per_thread;
  if (whole != expected) std::fprintf(stderr, "%d of %d lines whole\n", whole, expected);
  bool all = whole == expected && out.ends_with('\n');
  for (int t = 0; t < kThreads; ++t) all = all && next[t] == burst.per_thread;
  exit_checked(all);
}

TEST(LogsStdout, NonBlockingOutputGetsEveryLineWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Burst burst : {Burst{200, 500}, Burst{6000, 10}}) {
    SCOPED_TRACE(burst.length);
    EXPECT_EXIT(nonblocking_scenario(burst), ::testing::ExitedWithCode(0), "");
  }
}

// A process that exits while a thread's line waits for room ends once its
// output is read: nothing the exit runs waits for ever on the line.
TEST(LogsStdout, ExitWhileALineWaitsForRoom) {
  std::fflush(stdout);
  int out[2], exiting[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(exiting, O_CLOEXEC), 0);
  const int room = ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  const pid_t pid = ::fork();
  if (pid == 0) {
    static int tell = exiting[1];
    if (room <= 0 || ::dup2(out[1], 1) != 1) ::_exit(10);
    std::thread([] { warn(kSource, std::string(1 << 16, 'x')); }).detach();
    const bool full = test::wait_until([&] {
      int queued = 0;
      return ::ioctl(out[0], FIONREAD, &queued) == 0 && queued >= room;
    });
    if (!full) ::_exit(11);
    std::atexit([] { (void)!::write(tell, "", 1); });
    std::exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  ::close(exiting[1]);
  pollfd began{exiting[0], POLLIN, 0};
  EXPECT_EQ(::poll(&began, 1, 30'000), 1);
  std::thread reader([fd = out[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  EXPECT_EQ(test::reap_children({pid}, 30), 1);
  reader.join();
  ::close(out[0]);
  ::close(exiting[0]);
}

}  // namespace
}  // namespace q4::logs
