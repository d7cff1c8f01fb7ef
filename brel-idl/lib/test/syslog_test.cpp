#include "brel-idl/lib/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// eight threads each send far more than the logger's queue holds and all
// return; what the logger takes later comes whole. For a datagram logger,
// which then gets the count of the records lost before the next record, and
// for a stream logger that never accepts (the binding's connections wait in
// its backlog), whose records of 150 kB the stream takes in part when nearly
// full.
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
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < c.count; ++i) stub_syslog(facility::daemon, level::info, line);
        ++finished;
      });
    const bool all = q4::test::wait_until([&] { return finished.load() == 8; }, 30);
    EXPECT_TRUE(all) << finished.load() << " of 8 threads returned";
    if (!all) rx.reset();  // lets blocked senders fail, so that they can be joined
    for (auto& t : threads) t.join();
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

// The queue length of datagram sockets made from now on in the calling
// process's network namespace; lowered to `lower` first when the process can
// have a namespace of its own (never the machine's).
int datagram_queue_length(int lower) {
  if (::unshare(CLONE_NEWNET) == 0) {
    const unixext::Fd sysctl(::open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC));
    const std::string value = std::to_string(lower);
    if (sysctl) (void)!::write(sysctl.get(), value.data(), value.size());
  }
  const unixext::Fd sysctl(::open("/proc/sys/net/unix/max_dgram_qlen", O_RDONLY | O_CLOEXEC));
  char buf[32] = {};
  if (!sysctl || ::read(sysctl.get(), buf, sizeof buf - 1) <= 0) return 10;
  return std::atoi(buf);
}

// Sleeps about `us` microseconds: the receiver's work on one record.
void work(long us) {
  const struct timespec pause {0, us * 1000};
  ::nanosleep(&pause, nullptr);
}

// In a child: four threads send a burst of max(500, 4 x the queue length)
// records each to a logger that reads without pause but spends a little time
// on every record, with records waiting up to a second for room; every record
// arrives, whole, and none is counted lost. Exit codes: 0 all there, 1 some
// missing or cut, 2 a count of records lost, 3 no end.
[[noreturn]] void burst(const std::string& path, bool stream) {
  const int queue = datagram_queue_length(2);
  const int per_thread = std::max(500, 4 * queue);
  // On a stream, every 50th record is longer than the socket takes in one
  // piece, so that its rest is kept and sent before other threads' records.
  const std::string small(stream ? 900 : 100, 'p'), large(150000, 'q');
  auto padding = [&](int i) -> const std::string& { return stream && i % 50 == 7 ? large : small; };
  set_send_wait(std::chrono::milliseconds(1000));
  unixext::Fd rx = stream ? unixext::unix_listen(path, 8, unixext::Existing::replace)
                          : unixext::unix_datagram(path, unixext::Existing::replace);
  set_log_path(path);
  // The records up to "end", sent once the burst is over: those the logger
  // gets before it are all it will get.
  std::vector<std::string> got;
  std::atomic<bool> ended{false};
  std::thread receiver([&] {
    auto take = [&](std::string r) {
      got.push_back(std::move(r));
      work(10);
      return !got.back().ends_with(": end");
    };
    if (!stream) {
      std::string buf(4096, '\0');
      for (ssize_t n; (n = ::recv(rx.get(), buf.data(), buf.size(), 0)) > 0;)
        if (!take(buf.substr(0, static_cast<std::size_t>(n)))) break;
    } else {
      const unixext::Fd c(::accept4(rx.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string bytes;
      char buf[4096];
      bool more = true;
      for (ssize_t n; more && (n = ::read(c.get(), buf, sizeof buf)) > 0;) {
        bytes.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; more && (end = bytes.find('\0')) != std::string::npos; bytes.erase(0, end + 1))
          more = take(bytes.substr(0, end));
      }
    }
    ended = true;
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        stub_syslog(facility::daemon, level::info, "t" + std::to_string(t) + " r" + std::to_string(i) + " " + padding(i));
    });
  for (auto& t : senders) t.join();
  stub_syslog(facility::daemon, level::info, "end");  // after the count of the records lost, if any
  if (!q4::test::wait_until([&] { return ended.load(); }, 60)) std::_Exit(3);
  receiver.join();
  if (got.size() != 4u * static_cast<unsigned>(per_thread) + 1)
    std::fprintf(stderr, "queue %d: %zu of %d records\n", queue, got.size() - 1, 4 * per_thread);
  std::vector<int> next(4, 0);
  for (const std::string& r : got) {
    if (r.ends_with(": end")) continue;
    if (r.ends_with(" log records lost")) {
      std::fprintf(stderr, "queue %d: %s\n", queue, r.c_str());
      std::_Exit(2);
    }
    const std::size_t at = r.find(": t");
    const int t = at == std::string::npos ? -1 : r[at + 3] - '0';
    if (t < 0 || t > 3 ||
        r.compare(at + 4, std::string::npos, " r" + std::to_string(next[t]) + " " + padding(next[t])) != 0) {
      std::fprintf(stderr, "queue %d: %s\n", queue, r.substr(0, 80).c_str());
      std::_Exit(1);
    }
    ++next[t];
  }
  std::_Exit(std::count(next.begin(), next.end(), per_thread) == 4 ? 0 : 1);
}

// A logger that keeps up on average, but not with a burst, gets every record:
// for a datagram logger, and a stream one.
TEST_F(SyslogBinding, ABurstReachesALoggerThatKeepsUpWhole) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "datagram");
    const pid_t pid = ::fork();
    if (pid == 0) burst(path_, stream);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(q4::test::reap_children({pid}, 120), 1);
  }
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
