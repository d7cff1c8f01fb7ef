#include "brel-idl/lib/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/temp_directory.h"

namespace q4::syslog {
namespace {

TEST(SyslogNames, Levels) {
  struct Case {
    const char* text;
    level parsed;
    const char* name;
  };
  const Case cases[] = {{"ERR", level::error, "error"},     {"Err", level::error, "error"},
                        {"err", level::error, "error"},     {"Warn", level::warning, "warning"},
                        {"DEBUG", level::debug, "debug"},   {"emergency", level::emergency, "emergency"},
                        {"Critical", level::critical, "critical"}, {"notice", level::notice, "notice"}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_of_string(c.text), c.parsed) << c.text;
    EXPECT_EQ(string_of_level(level_of_string(c.text)), c.name) << c.text;
  }
  for (const char* bad : {"emerg", "crit", "", "Emerg"}) {
    try {
      level_of_string(bad);
      ADD_FAILURE() << bad;
    } catch (const Unknown_level& e) {
      EXPECT_EQ(exn_text(e), std::string("Syslog.Unknown_level(\"") + bad + "\")");
    }
  }
}

TEST(SyslogNames, Facilities) {
  EXPECT_EQ(facility_of_string("daemon"), facility::daemon);
  EXPECT_EQ(facility_of_string("local5"), facility::local5);
  EXPECT_EQ(facility_of_string("uucp"), facility::uucp);
  try {
    facility_of_string("Daemon");
    ADD_FAILURE();
  } catch (const Unknown_facility& e) {
    EXPECT_EQ(exn_text(e), "Syslog.Unknown_facility(\"Daemon\")");
  }
}

TEST(SyslogNames, IsMasked) {
  EXPECT_TRUE(is_masked(level::warning, level::info));
  EXPECT_FALSE(is_masked(level::warning, level::warning));
  EXPECT_FALSE(is_masked(level::warning, level::error));
}

TEST(SyslogNames, Priorities) {
  EXPECT_EQ(priority(facility::daemon, level::debug), LOG_DAEMON | LOG_DEBUG);
  EXPECT_EQ(priority(facility::local5, level::error), LOG_LOCAL5 | LOG_ERR);
  EXPECT_EQ(priority(facility::uucp, level::info), LOG_UUCP | LOG_INFO);
  EXPECT_EQ(priority(facility::local6, level::info), LOG_LOCAL6 | LOG_INFO);
  const int codes[] = {LOG_AUTH,   LOG_AUTHPRIV, LOG_CRON,   LOG_DAEMON, LOG_FTP,    LOG_KERN,   LOG_LOCAL0,
                       LOG_LOCAL1, LOG_LOCAL2,   LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
                       LOG_LPR,    LOG_MAIL,     LOG_NEWS,   LOG_SYSLOG, LOG_USER,   LOG_UUCP};
  for (int f = 0; f < 20; ++f)
    for (int l = 0; l < 8; ++l)
      EXPECT_EQ(priority(static_cast<facility>(f), static_cast<level>(l)), codes[f] | l) << f << " " << l;
}

// The binding's own connection, to loggers of the test's in a temporary
// directory. A record the binding has sent is already in the receiver's
// queue when stub_syslog returns.
class SyslogBinding : public ::testing::Test {
 protected:
  void SetUp() override { set_log_path(path_); }
  void TearDown() override { set_log_path("/dev/log"); }

  // Checks a record against "<pri>Mmm dd hh:mm:ss <program>: <message>",
  // the time local and between `from` and now.
  static void expect_record(const std::string& record, int pri, const std::string& message, time_t from) {
    std::vector<std::string> allowed;
    for (time_t t = from; t <= ::time(nullptr); ++t) {
      struct tm parts {};
      char stamp[32];
      ::localtime_r(&t, &parts);
      ::strftime(stamp, sizeof stamp, "%h %e %T ", &parts);
      allowed.push_back("<" + std::to_string(pri) + ">" + stamp + program_invocation_short_name + ": " + message);
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), record), allowed.end())
        << record.substr(0, 200) << " | " << allowed.back().substr(0, 200);
  }

  // The datagram waiting on fd, without waiting; "<none>" when there is none.
  static std::string next_datagram(int fd) {
    std::string buf(256 * 1024, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    return n < 0 ? "<none>" : buf.substr(0, static_cast<std::size_t>(n));
  }

  // Everything the stream peer sent before closing.
  static std::string read_to_end(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  q4::test::TempDirectory dir_{"q4-syslog"};
  std::string path_ = dir_.path("log");
};

TEST_F(SyslogBinding, DatagramRecordsAsTheCLibraryWritesThem) {
  const unixext::Fd rx = unixext::unix_datagram(path_);
  struct Case {
    facility f;
    level l;
    std::string message;
    int pri;
    std::string sent;
  };
  const std::string long_line(100000, 'x');
  const Case cases[] = {
      {facility::daemon, level::debug, "plain", LOG_DAEMON | LOG_DEBUG, "plain"},
      {facility::local5, level::error, "100% %s %d", LOG_LOCAL5 | LOG_ERR, "100% %s %d"},
      {facility::uucp, level::info, std::string("a\0b", 3), LOG_UUCP | LOG_INFO, "a"},
      {facility::local6, level::info, "", LOG_LOCAL6 | LOG_INFO, ""},
      {facility::kern, level::emergency, "two\nlines", LOG_USER | LOG_EMERG, "two\nlines"},  // kern: sent as user
      {facility::local5, level::warning, long_line, LOG_LOCAL5 | LOG_WARNING, long_line},
  };
  for (const Case& c : cases) {
    const time_t from = ::time(nullptr);
    stub_syslog(c.f, c.l, c.message);
    expect_record(next_datagram(rx.get()), c.pri, c.sent, from);
  }
  EXPECT_EQ(next_datagram(rx.get()), "<none>");
}

// A stream logger gets each record followed by a zero byte; a logger that
// restarts (datagram or stream) gets the next record on a new connection; a
// record sent while there is none is lost and the caller goes on, errno
// untouched; a child of fork sends on a connection of its own.
TEST_F(SyslogBinding, StreamFramingRestartsAndFork) {
  unixext::Fd listener = unixext::unix_listen(path_, 8);
  time_t from = ::time(nullptr);
  stub_syslog(facility::daemon, level::info, "first");
  stub_syslog(facility::local6, level::info, "two\nlines");
  const pid_t pid = ::fork();
  if (pid == 0) {
    stub_syslog(facility::daemon, level::info, "child");
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  stub_syslog(facility::daemon, level::info, "parent");
  stub_closelog();
  // The parent's connection, then the child's.
  const unixext::Fd parent(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const unixext::Fd child(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(parent && child);
  const std::string records = read_to_end(parent.get());
  std::vector<std::string> pieces;
  for (std::size_t at = 0, end; (end = records.find('\0', at)) != std::string::npos; at = end + 1)
    pieces.push_back(records.substr(at, end - at));
  ASSERT_EQ(pieces.size(), 3u) << records;
  EXPECT_TRUE(records.ends_with('\0'));
  expect_record(pieces[0], LOG_DAEMON | LOG_INFO, "first", from);
  expect_record(pieces[1], LOG_LOCAL6 | LOG_INFO, "two\nlines", from);
  expect_record(pieces[2], LOG_DAEMON | LOG_INFO, "parent", from);
  const std::string from_child = read_to_end(child.get());
  ASSERT_TRUE(from_child.ends_with('\0'));
  expect_record(from_child.substr(0, from_child.size() - 1), LOG_DAEMON | LOG_INFO, "child", from);

  // The stream logger restarts: its connection is refused once, then the
  // record goes to the new one, after the count of the record lost.
  stub_syslog(facility::daemon, level::info, "to the old logger");
  listener.reset();
  ::unlink(path_.c_str());
  errno = ENOENT - 1;
  stub_syslog(facility::daemon, level::info, "to nobody");
  EXPECT_EQ(errno, ENOENT - 1);
  listener = unixext::unix_listen(path_, 8);
  from = ::time(nullptr);
  stub_syslog(facility::daemon, level::info, "to the new logger");
  stub_closelog();
  const unixext::Fd again(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(again);
  const std::string after = read_to_end(again.get());
  ASSERT_TRUE(after.ends_with('\0')) << after;
  const std::size_t first_end = after.find('\0');
  expect_record(after.substr(0, first_end), LOG_DAEMON | LOG_WARNING, "1 log records lost", from);
  expect_record(after.substr(first_end + 1, after.size() - first_end - 2), LOG_DAEMON | LOG_INFO, "to the new logger",
                from);

  // The same for a datagram logger, which replaces the stream one.
  listener.reset();
  ::unlink(path_.c_str());
  unixext::Fd rx = unixext::unix_datagram(path_);
  from = ::time(nullptr);
  stub_syslog(facility::daemon, level::info, "datagram");
  expect_record(next_datagram(rx.get()), LOG_DAEMON | LOG_INFO, "datagram", from);
  rx = unixext::unix_datagram(path_, unixext::Existing::replace);
  stub_syslog(facility::daemon, level::info, "after the restart");
  expect_record(next_datagram(rx.get()), LOG_DAEMON | LOG_INFO, "after the restart", from);
}

// A logger that stops reading delays no thread beyond one wait for room:
// eight threads each send far more than the logger's queue holds, and each
// makes most of its calls in the first 2 s (a wait per record would let it
// make a few dozen); what the logger takes later comes whole. For a datagram
// logger, which then gets the count of the records lost before the next
// record, and for a stream logger that never accepts (the binding's
// connections wait in its backlog), whose records of 150 kB the stream takes
// in part when nearly full.
TEST_F(SyslogBinding, AStalledLoggerDelaysNoThread) {
  struct Case {
    bool stream;
    std::size_t size;
    int count;
  };
  for (const Case c : {Case{false, 1000, 500}, Case{true, 1000, 500}, Case{true, 150000, 20}}) {
    const bool stream = c.stream;
    SCOPED_TRACE(std::string(stream ? "stream " : "datagram ") + std::to_string(c.size));
    unixext::Fd rx = stream ? unixext::unix_listen(path_, 4, unixext::Existing::replace)
                            : unixext::unix_datagram(path_, unixext::Existing::replace);
    set_log_path(path_);
    const std::string line(c.size, 'y');
    std::atomic<int> finished{0};
    std::vector<int> early(8, 0);  // each thread's calls returned in the first 2 s
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.count; ++i) {
          stub_syslog(facility::daemon, level::info, line);
          early[static_cast<std::size_t>(t)] += std::chrono::steady_clock::now() < soon;
        }
        ++finished;
      });
    const bool all = q4::test::wait_until([&] { return finished.load() == 8; }, 30);
    EXPECT_TRUE(all) << finished.load() << " of 8 threads returned";
    if (!all) rx.reset();  // lets blocked senders fail, so that they can be joined
    for (auto& t : threads) t.join();
    for (int calls : early) EXPECT_GE(calls, c.count / 2);
    if (!rx) continue;
    std::size_t records = 0;
    if (stream) {
      stub_closelog();
      ::fcntl(rx.get(), F_SETFL, O_NONBLOCK);
      for (unixext::Fd c; (c = unixext::Fd(::accept4(rx.get(), nullptr, nullptr, SOCK_CLOEXEC)));) {
        const std::string bytes = read_to_end(c.get());
        // Whole records, the last one perhaps cut where the stream was full.
        std::size_t at = 0;
        for (std::size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
          const std::string r = bytes.substr(at, end - at);
          if (r.starts_with("<28>") && r.ends_with(" log records lost")) continue;
          EXPECT_TRUE(r.ends_with(": " + line)) << r.substr(0, 80);
          ++records;
        }
        EXPECT_TRUE(at == bytes.size() || bytes.substr(at).starts_with("<30>")) << bytes.substr(at, 80);
      }
    } else {
      for (std::string d; (d = next_datagram(rx.get())) != "<none>"; ++records) EXPECT_TRUE(d.ends_with(": " + line));
      // Room again: the next record is taken, after the count of those lost.
      const time_t from = ::time(nullptr);
      stub_syslog(facility::daemon, level::info, "resumed");
      expect_record(next_datagram(rx.get()), LOG_DAEMON | LOG_WARNING,
                    std::to_string(8u * static_cast<unsigned>(c.count) - records) + " log records lost", from);
      expect_record(next_datagram(rx.get()), LOG_DAEMON | LOG_INFO, "resumed", from);
      stub_syslog(facility::daemon, level::info, "again");
      expect_record(next_datagram(rx.get()), LOG_DAEMON | LOG_INFO, "again", from);
    }
    EXPECT_GT(records, 0u);
    EXPECT_LT(records, 8u * static_cast<unsigned>(c.count));
  }
}

// A child of fork starts with no line: forked while the parent's threads wait
// in line for a stream logger that takes a little now and then, it sends its
// record on a connection of its own at once instead of waiting behind waiters
// it does not have.
TEST_F(SyslogBinding, AChildOfForkStartsWithNoLine) {
  const unixext::Fd listener = unixext::unix_listen(path_, 8);
  std::atomic<bool> stop{false};
  std::atomic<int> waits{0};  // calls that waited
  const std::string line(1000, 'w');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        const auto t0 = std::chrono::steady_clock::now();
        stub_syslog(facility::daemon, level::info, line);
        waits += std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(5);
      }
    });
  const unixext::Fd parent(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::thread reader([&] {  // a little every 10 ms (never a whole bound without taking anything), then the rest
    char buf[512];
    for (ssize_t n = 1; n > 0; n = ::read(parent.get(), buf, sizeof buf)) {
      const struct timespec pause {0, 10000000};
      if (!stop) ::nanosleep(&pause, nullptr);
    }
  });
  EXPECT_TRUE(q4::test::wait_until([&] { return waits.load() >= 8; }, 20));
  const pid_t pid = ::fork();
  if (pid == 0) {
    stub_syslog(facility::daemon, level::info, "from the child");
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  const int exited = q4::test::reap_children({pid}, 20);
  stop = true;
  for (auto& t : threads) t.join();
  stub_closelog();
  reader.join();
  EXPECT_EQ(exited, 1);
  ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
  const unixext::Fd child(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(child) << "the child made no connection";
  const std::string got = read_to_end(child.get());
  EXPECT_TRUE(got.ends_with(": from the child" + std::string(1, '\0'))) << got;
}

// A burst of records to a logger in a process of its own, at the binding's
// own settings. `threads` threads log `per_thread` records each, all at once,
// from a child of the test; the logger is a child of that one, which spends
// `work_us` of busy time on each record or pauses `pause_ms` before taking
// each, and reads until the record "end", sent once the threads are done. A
// datagram row sets its queue length in a private network namespace of the
// child, never the machine's; a row that cannot is skipped. The logger runs at
// a real-time priority where the test may set one, and where it needs the CPU
// (work_us) the senders run at a lower priority, so that neither they nor
// other programs on a loaded machine keep it from reading for a whole bound.
struct Burst {
  const char* name;
  bool stream;
  int queue;  // datagram rows: the length of the logger's queue
  int threads;
  int per_thread;
  long work_us;
  long pause_ms;
};
void PrintTo(const Burst& b, std::ostream* os) { *os << b.name; }

// What became of a burst: the logger's figures and the senders'.
struct Burst_outcome {
  std::string skipped;  // why the row could not run, when it could not
  long delivered = -1;  // records of the threads the logger took before "end"
  long counted = 0;     // the records "<N> log records lost" said were lost
  long disorder = 0;    // records out of their thread's order, or not as sent
  long whole = 0;       // threads whose records all came
  long ends = 0;        // "end" records sent (all but the last counted lost)
  long longest_ms = -1;  // the longest call of a thread
};

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) ::_exit(3);
    at += static_cast<std::size_t>(n);
  }
}

std::string padding(const Burst& b, long i) { return std::string(!b.stream ? 100 : i % 50 == 7 ? 150000 : 900, 'p'); }

// The logger's loop: reports "logger <delivered> <counted> <disorder> <whole>" on `out`.
[[noreturn]] void take_records(const Burst& b, unixext::Fd rx, int out) {
  const timeval patience{60, 0};
  std::vector<long> next(static_cast<std::size_t>(b.threads), 0), got(next);
  long delivered = 0, counted = 0, disorder = 0;
  auto take = [&](const std::string& r) {
    if (b.pause_ms > 0) {
      const timespec pause{0, b.pause_ms * 1000000};
      ::nanosleep(&pause, nullptr);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(b.work_us);
    while (std::chrono::steady_clock::now() < end) {
    }
    const std::size_t at = r.find(": ");
    if (at == std::string::npos) return ++disorder, true;
    const std::string text = r.substr(at + 2);
    if (text == "end") return false;
    long t = -1, i = -1, n = -1;
    int used = 0;
    if (std::sscanf(text.c_str(), "%ld log records lost%n", &n, &used) == 1 && used == static_cast<int>(text.size()))
      return counted += n, true;
    if (std::sscanf(text.c_str(), "t%ld r%ld %n", &t, &i, &used) != 2 || t < 0 || t >= b.threads ||
        i < next[static_cast<std::size_t>(t)] || text.substr(static_cast<std::size_t>(used)) != padding(b, i))
      return ++disorder, true;
    next[static_cast<std::size_t>(t)] = i + 1;
    ++got[static_cast<std::size_t>(t)];
    ++delivered;
    return true;
  };
  if (b.stream) {
    const unixext::Fd c(::accept4(rx.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string bytes;
    char buf[65536];
    bool more = true;
    for (ssize_t n; more && (n = ::read(c.get(), buf, sizeof buf)) > 0;) {
      bytes.append(buf, static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (std::size_t end; more && (end = bytes.find('\0', at)) != std::string::npos; at = end + 1)
        more = take(bytes.substr(at, end - at));
      bytes.erase(0, at);
    }
  } else {
    ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string buf(4096, '\0');
    for (ssize_t n; (n = ::recv(rx.get(), buf.data(), buf.size(), 0)) > 0;)
      if (!take(buf.substr(0, static_cast<std::size_t>(n)))) break;
  }
  const long whole = std::count(got.begin(), got.end(), b.per_thread);
  write_line(out, "logger " + std::to_string(delivered) + " " + std::to_string(counted) + " " +
                      std::to_string(disorder) + " " + std::to_string(whole));
  ::_exit(0);
}

// How long the calling thread has been ready to run but waiting for a CPU,
// in microseconds; 0 where the kernel does not tell.
long runqueue_us() {
  const unixext::Fd f(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
  char buf[128] = {};
  unsigned long long ran = 0, waited = 0;
  if (!f || ::read(f.get(), buf, sizeof buf - 1) <= 0 || std::sscanf(buf, "%llu %llu", &ran, &waited) != 2) return 0;
  return static_cast<long>(waited / 1000);
}

// The sending child: reports "skip <why>", or "senders <longest call in ms>
// <ends sent>" on `out`. A call's time leaves out the time its thread was
// ready to run but waited for a processor, which the binding does not decide.
[[noreturn]] void send_burst(const Burst& b, const std::string& path, int out) {
  if (b.queue > 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      write_line(out, std::string("skip no private network namespace for the queue length: ") + std::strerror(errno));
      ::_exit(0);
    }
    const std::string value = std::to_string(b.queue);
    const unixext::Fd set(::open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC));
    const unixext::Fd get(::open("/proc/sys/net/unix/max_dgram_qlen", O_RDONLY | O_CLOEXEC));
    char now[32] = {};
    if (!set || ::write(set.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size()) || !get ||
        ::read(get.get(), now, sizeof now - 1) <= 0 || std::atoi(now) != b.queue) {
      write_line(out, "skip the queue length cannot be set to " + value + ": " + std::strerror(errno));
      ::_exit(0);
    }
  }
  unixext::Fd rx = b.stream ? unixext::unix_listen(path, 8, unixext::Existing::replace)
                            : unixext::unix_datagram(path, unixext::Existing::replace);
  const pid_t logger = ::fork();
  if (logger == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sched_param first{1};
    (void)::sched_setscheduler(0, SCHED_FIFO, &first);
    take_records(b, std::move(rx), out);
  }
  rx.reset();
  if (b.work_us > 0) (void)::setpriority(PRIO_PROCESS, 0, 10);
  set_log_path(path);
  std::atomic<long> longest_us{0};
  std::latch start(b.threads);
  std::vector<std::thread> senders;
  for (int t = 0; t < b.threads; ++t)
    senders.emplace_back([&, t] {
      start.arrive_and_wait();
      for (long i = 0; i < b.per_thread; ++i) {
        const std::string line = "t" + std::to_string(t) + " r" + std::to_string(i) + " " + padding(b, i);
        const long queued = runqueue_us();
        const auto t0 = std::chrono::steady_clock::now();
        stub_syslog(facility::daemon, level::info, line);
        const auto wall = std::chrono::steady_clock::now() - t0;
        const long us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count() - (runqueue_us() - queued);
        for (long seen = longest_us.load(); us > seen && !longest_us.compare_exchange_weak(seen, us);) {
        }
      }
    });
  for (auto& t : senders) t.join();
  // "end" again should one be lost.
  int status = 0, ends = 0;
  for (bool ended = false; !ended && ends < 6; ++ends) {
    stub_syslog(facility::daemon, level::info, "end");
    ended = q4::test::wait_until([&] { return ::waitpid(logger, &status, WNOHANG) == logger; }, 10);
  }
  write_line(out, "senders " + std::to_string(longest_us.load() / 1000) + " " + std::to_string(ends));
  ::_exit(0);
}

// Runs a burst in a child of the test; fails the test when it does not end
// within 90 s.
Burst_outcome run_burst(const Burst& b, const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Unix_error(errno, "pipe2", "");
  unixext::Fd in(fds[0]), out(fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    in.reset();
    send_burst(b, path, out.get());
  }
  out.reset();
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{in.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);  // ended by now, unless the burst ran over its time
  ::waitpid(pid, nullptr, 0);
  Burst_outcome o;
  std::istringstream lines(text);
  for (std::string word; lines >> word;) {
    if (word == "skip") std::getline(lines, o.skipped);
    if (word == "logger") lines >> o.delivered >> o.counted >> o.disorder >> o.whole;
    if (word == "senders") lines >> o.longest_ms >> o.ends;
  }
  if (o.skipped.empty() && (o.delivered < 0 || o.longest_ms < 0)) ADD_FAILURE() << b.name << ": no end: " << text;
  return o;
}

// A burst to a logger that keeps up on average reaches it whole at the
// binding's default bound, every record of every thread and none counted
// lost: many records from a few threads to a stream logger (every 50th record
// longer than the stream takes at once, so that its rest goes before other
// threads' records) and to a datagram logger with a long queue, and a thread
// per connection, as the daemon has, logging at once to a datagram logger
// with the kernel's default queue.
class SyslogBurst : public ::testing::TestWithParam<Burst> {};

TEST_P(SyslogBurst, AHealthyLoggerGetsEveryRecord) {
  const Burst& b = GetParam();
  const q4::test::TempDirectory dir("q4-syslog-burst");
  const Burst_outcome o = run_burst(b, dir.path("log"));
  if (!o.skipped.empty()) GTEST_SKIP() << b.name << ":" << o.skipped;
  EXPECT_EQ(o.delivered, static_cast<long>(b.threads) * b.per_thread);
  EXPECT_EQ(o.whole, b.threads);
  EXPECT_EQ(o.counted, 0);
  EXPECT_EQ(o.disorder, 0);
  EXPECT_EQ(o.ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, SyslogBurst,
                         ::testing::Values(Burst{"Stream4x2000", true, 0, 4, 2000, 10, 0},
                                           Burst{"Queue512x4x2000", false, 512, 4, 2000, 50, 0},
                                           Burst{"Queue10x200x2", false, 10, 200, 2, 100, 0}),
                         [](const ::testing::TestParamInfo<Burst>& row) { return std::string(row.param.name); });

// A logger that takes a record every 30 ms while a hundred threads log at
// once holds no call much longer than the ceiling of a record's wait, and
// each record it does not get is counted once. Without the ceiling the
// longest call waits for the line of a hundred records, about three times the
// ceiling; the margin over the ceiling is for a loaded machine's scheduling.
TEST(SyslogSlowLogger, HoldsNoCallPastTheCeiling) {
  const Burst slow{"Queue10x100x2Every30ms", false, 10, 100, 2, 0, 30};
  const q4::test::TempDirectory dir("q4-syslog-burst");
  const Burst_outcome o = run_burst(slow, dir.path("log"));
  if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
  EXPECT_LE(o.longest_ms, (kDefaultWaitCeiling + 10 * kDefaultSendWait).count());
  EXPECT_EQ(o.delivered + o.counted, static_cast<long>(slow.threads) * slow.per_thread + o.ends - 1);
  EXPECT_EQ(o.disorder, 0);
  EXPECT_GT(o.delivered, 0);
}

// A process started with some of descriptors 0, 1 and 2 closed keeps them
// closed when it logs: the connection takes a number of 3 or above, so what
// the program writes to standard output or error later never reaches the
// logger. Run in a child, whose descriptors the test may close.
TEST_F(SyslogBinding, TheConnectionLeavesTheStandardDescriptorsAlone) {
  const unixext::Fd rx = unixext::unix_datagram(path_);
  const std::vector<int> closed_sets[] = {{1}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closed_sets) {
    SCOPED_TRACE(closed.size() == 1 ? std::to_string(closed[0]) + " closed" : "all three closed");
    const time_t from = ::time(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd : closed) ::close(fd);
      stub_syslog(facility::daemon, level::info, "record");
      int still_closed = 0;
      for (int fd : closed) {
        (void)!::write(fd, "stray", 5);
        still_closed += ::fcntl(fd, F_GETFD) == -1;
      }
      ::_exit(still_closed == static_cast<int>(closed.size()) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_record(next_datagram(rx.get()), LOG_DAEMON | LOG_INFO, "record", from);
    EXPECT_EQ(next_datagram(rx.get()), "<none>");
  }
}

TEST(SyslogPath, RefusesWhatNoSocketAddressHolds) {
  EXPECT_THROW(set_log_path(std::string(200, 'p')), Invalid_argument);
  EXPECT_THROW(set_log_path(""), Invalid_argument);
  EXPECT_THROW(set_log_path(std::string("a\0b", 3)), Invalid_argument);
}

}  // namespace
}  // namespace q4::syslog
