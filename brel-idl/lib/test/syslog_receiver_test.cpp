// Writes through the real syslog(3) to a datagram socket bound at /dev/log in
// a private mount namespace of a child process.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brel-idl/lib/debug.h"
#include "brel-idl/lib/syslog.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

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

// The child: a private /dev with a receiver at /dev/log, the records written,
// then every datagram sent to `out`, each preceded by its length and a newline.
[[noreturn]] void child(int out) {
  if (::unshare(CLONE_NEWNS) != 0) _exit(kSkip);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kSkip);
  if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) _exit(kSkip);
  int rx = -1;
  try {
    rx = unixext::unix_datagram("/dev/log").release();
  } catch (...) {
    _exit(4);
  }
  timeval timeout{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  stub_closelog();
  stub_syslog(facility::daemon, level::debug, "plain");
  stub_syslog(facility::local5, level::error, "100% %s %d");
  stub_syslog(facility::uucp, level::info, std::string_view("a\0b", 3));
  stub_syslog(facility::local6, level::info, "");
  stub_syslog(facility::kern, level::emergency, "two\nlines");
  debug::set_facility(facility::local5);
  debug::Make("q4d").warn("via %s", "Debug");
  constexpr int kRecords = 6;
  for (int i = 0; i < kRecords; ++i) {
    char buf[4096];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    if (n < 0) _exit(5);
    write_all(out, std::to_string(n) + "\n" + std::string(buf, static_cast<std::size_t>(n)));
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
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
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
}

}  // namespace
}  // namespace q4::syslog
