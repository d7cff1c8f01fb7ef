// What a test leaves behind: open descriptors of this process (counted by
// testing/descriptors.h) and child processes (running or not yet collected)
// of a given process.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "forkexec/lib/spawn.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "testing/descriptors.h"

namespace q4::http_svr::test {

using ::q4::test::open_descriptors;

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so start after ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(d);
  return out;
}

// Waits until process `pid` has ended (collected or not); false when it
// still runs after `seconds`. Nobody's child is collected here.
inline bool wait_exited(pid_t pid, double seconds = 60) {
  const unixext::Fd p(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!p) return errno == ESRCH;  // already collected
  pollfd w{p.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&w, 1, static_cast<int>(seconds * 1000))) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// A child process standing in for a tunnel: /bin/sleep with one end of a
// socket pair as its standard input and output; `fd` is the other end.
// Nothing ever answers on it. The destructor kills the child (SIGKILL) and
// collects it unless `status` already did.
class Sleeper {
 public:
  Sleeper() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near_.reset(sv[0]);
    const unixext::Fd far(sv[1]);
    spawn::Plan plan;
    plan.program = "/bin/sleep";
    plan.argv = {"/bin/sleep", "600"};
    plan.fd_operations = {spawn::Dup2{far.get(), 0}, spawn::Dup2{far.get(), 1}};
    plan.keep = std::vector<int>{0, 1, 2};
    plan.reset_signals = true;
    pid_ = spawn::start(plan);
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)status();
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const noexcept { return pid_; }
  int fd() const noexcept { return near_.get(); }
  // Waits for the child to end; its wait status.
  int status() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
  }

 private:
  unixext::Fd near_;
  pid_t pid_ = -1;
};

}  // namespace q4::http_svr::test
