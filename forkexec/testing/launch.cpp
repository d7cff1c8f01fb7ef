/*
 * Spawns the daemon with one end of a socket pair as its descriptor 3, then waits on the other end
 * for one byte, the sign that it is ready. The destructor kills and reaps the child.
 */
#include "forkexec/testing/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"

extern char** environ;

namespace q4::forker_stand_in {

Process::Process(const std::string& program, const std::string& socket_path, const std::vector<std::string>& arguments)
    : socket_path_(socket_path) {
  int p[2];
  check_syscall("socketpair", "", [&] { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p); });
  control_.reset(p[0]);
  unixext::Fd theirs(p[1]);
  std::vector<std::string> args = {program, "--socket", socket_path, "--control-fd", "3"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers borrow from `args`, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  const int err = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (err != 0) throw q4::Unix_error(err, "posix_spawn", program);
  // With this copy closed, a daemon that exits early causes end of file: poll wakes and read gives
  // 0, without the full wait.
  theirs.reset();
  pollfd w{control_.get(), POLLIN, 0};
  char byte = 0;
  const int r = retry_eintr([&] { return ::poll(&w, 1, 10000); });
  // A throwing constructor runs no destructor, so the child is reaped here.
  if (r <= 0 || ::read(control_.get(), &byte, 1) != 1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    failwith("the fork/exec helper stand-in did not start: " + program);
  }
}

Process::~Process() {
  ::kill(pid_, SIGKILL);
  retry_eintr([&] { return ::waitpid(pid_, nullptr, 0); });
}

}  // namespace q4::forker_stand_in
