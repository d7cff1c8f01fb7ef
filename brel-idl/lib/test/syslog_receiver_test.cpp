// Writes through the binding at its default path, /dev/log, to a datagram
// socket bound there in a private mount namespace of a child process, and
// compares its records with those of the C library's syslog(3).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brel-idl/lib/debug.h"
#include "brel-idl/lib/syslog.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"

namespace q4::syslog {
namespace {

constexpr int kSkip = 77;

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<std::size_t>(n);
  }
}

// In a child: a private /dev with a datagram receiver bound at /dev/log; gives
// the receiver's descriptor, or ends the child (kSkip when there can be no
// private mount namespace).
int private_dev_log() {
  if (::unshare(CLONE_NEWNS) != 0) _exit(kSkip);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kSkip);
  if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) _exit(kSkip);
  try {
    return unixext::unix_datagram("/dev/log").release();
  } catch (...) {
    _exit(4);
  }
}

// The datagram waiting on rx (sent before the call), or "<none>".
std::string next_datagram(int rx) {
  char buf[4096];
  const ssize_t n = ::recv(rx, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

// The child: the records written, then every datagram sent to `out`, each
// preceded by its length and a newline; then, for two priorities, the record
// of syslog(3) and the binding's for the same message.
[[noreturn]] void child(int out) {
  const int rx = private_dev_log();

  stub_closelog();
  stub_syslog(facility::daemon, level::debug, "plain");
  stub_syslog(facility::local5, level::error, "100% %s %d");
  stub_syslog(facility::uucp, level::info, std::string_view("a\0b", 3));
  stub_syslog(facility::local6, level::info, "");
  stub_syslog(facility::kern, level::emergency, "two\nlines");
  debug::set_facility(facility::local5);
  debug::Make("q4d").warn("via %s", "Debug");
  auto send_on = [&](const std::string& record) { write_all(out, std::to_string(record.size()) + "\n" + record); };
  constexpr int kRecords = 6;
  for (int i = 0; i < kRecords; ++i) {
    const std::string record = next_datagram(rx);
    if (record == "<none>") _exit(5);
    send_on(record);
  }
  struct Same {
    int pri;
    facility f;
    level l;
  };
  for (const Same s : {Same{LOG_LOCAL5 | LOG_WARNING, facility::local5, level::warning},
                       Same{LOG_KERN | LOG_EMERG, facility::kern, level::emergency}}) {
    // Again when the second changed between the two.
    std::string theirs, ours;
    for (int tries = 0; tries < 3 && (tries == 0 || theirs != ours); ++tries) {
      ::syslog(s.pri, "%s", "same 100% bytes\nhere");
      stub_syslog(s.f, s.l, "same 100% bytes\nhere");
      theirs = next_datagram(rx);
      ours = next_datagram(rx);
    }
    send_on(theirs);
    send_on(ours);
  }
  _exit(0);
}

std::vector<std::string> read_records(int in) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    std::size_t len = 0;
    for (std::size_t i = at; i < nl; ++i) len = len * 10 + static_cast<std::size_t>(all[i] - '0');
    records.push_back(all.substr(nl + 1, len));
    at = nl + 1 + len;
  }
  return records;
}

TEST(SyslogReceiver, PriorityAndBytesThroughTheRealCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child(pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  const std::vector<std::string> records = read_records(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // syslog(3) files records of facility kern from a process under user.
  struct Expected {
    int priority;
    std::string message;
  };
  const Expected expected[] = {
      {LOG_DAEMON | LOG_DEBUG, "plain"},   {LOG_LOCAL5 | LOG_ERR, "100% %s %d"},
      {LOG_UUCP | LOG_INFO, "a"},          {LOG_LOCAL6 | LOG_INFO, ""},
      {LOG_USER | LOG_EMERG, "two\nlines"}, {LOG_LOCAL5 | LOG_WARNING, "||q4d] via Debug"},
  };
  ASSERT_EQ(records.size(), std::size(expected) + 4);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const std::string& r = records[i];
    const std::string pri = "<" + std::to_string(expected[i].priority) + ">";
    EXPECT_EQ(r.substr(0, pri.size()), pri) << r;
    // No identity was set: the default one is the program's name.
    const std::string ident = std::string(" ") + program_invocation_short_name + ": ";
    EXPECT_NE(r.find(ident), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with(expected[i].message)) << r;
    if (i < 5) {
      EXPECT_TRUE(r.ends_with(ident + expected[i].message)) << r;
    }
  }
  EXPECT_NE(records[5].find(": [ warn|"), std::string::npos) << records[5];
  // The C library's record, then the binding's, byte for byte the same.
  EXPECT_EQ(records[6], records[7]);
  EXPECT_TRUE(records[6].ends_with(": same 100% bytes\nhere")) << records[6];
  EXPECT_EQ(records[8], records[9]);
  EXPECT_TRUE(records[8].starts_with("<" + std::to_string(LOG_USER | LOG_EMERG) + ">")) << records[8];
}

// A /dev/log that never reads delays no thread of the program: eight threads
// each log far more than its queue holds, and all of them return.
TEST(SyslogReceiver, AStalledDevLogDelaysNoThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int rx = private_dev_log();
    (void)rx;  // never read
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) debug::Make("stalled").info("line %d", i);
      });
    for (auto& t : threads) t.join();
    _exit(0);
  }
  int status = -1;
  const bool ended = q4::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the logging threads are still waiting on the logger";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace q4::syslog
