/*
 * Starts a program by fork and execve as a Plan describes. The parent prepares the argument and
 * environment arrays; the child applies descriptor operations, the keep list, signal and niceness
 * resets and the new session, in that order, before execve. If a descriptor operation, setsid or
 * execve fails, start has still returned a pid and the child exits with the plan's failure code.
 */
#include "forkexec/lib/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stdext/lib/sarn-stdext-unix/process.h"

extern char** environ;

namespace q4::spawn {
namespace {

// The pointers refer into v's strings, so v must outlive the result unchanged; execve needs the
// closing null.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int apply(const fd_operation& op, const char** call) noexcept {
  if (const auto* d = std::get_if<Dup2>(&op)) {
    // dup2 onto itself would leave close-on-exec set.
    *call = d->source == d->target ? "fcntl" : "dup2";
    const int r = d->source == d->target ? ::fcntl(d->target, F_SETFD, 0) : ::dup2(d->source, d->target);
    return r < 0 ? errno : 0;
  }
  *call = "close";
  // Linux has already released the descriptor when close reports EINTR, so that counts as success.
  return ::close(std::get<Close>(op).fd) != 0 && errno != EINTR ? errno : 0;
}

namespace {

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child(const Plan& plan, char* const* argv, char* const* envp) noexcept {
  const int fail = plan.failure_exit_code;
  for (const auto& op : plan.fd_operations) {
    const char* call = nullptr;
    if (apply(op, &call) != 0) ::_exit(fail);
  }
  if (plan.keep) {
    for (int fd : *plan.keep) ::fcntl(fd, F_SETFD, 0);
    unixext::close_all_fds_except(*plan.keep);
  }
  if (plan.reset_signals) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals would stay ignored across execve; the refusals for SIGKILL and SIGSTOP do
    // not matter.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (plan.reset_niceness) {
    // A niceness of -1 is valid, so only errno reveals a failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice != 0) (void)::setpriority(PRIO_PROCESS, 0, 0);
  }
  if (plan.new_session && ::setsid() < 0) ::_exit(fail);
  ::execve(plan.program.c_str(), argv, envp);
  ::_exit(fail);
}

}  // namespace

pid_t start(const Plan& plan) {
  // Built before the fork, because allocating in the child of a threaded process could deadlock.
  std::vector<char*> argv = c_strings(plan.argv);
  std::vector<char*> envp;
  if (plan.env) envp = c_strings(*plan.env);
  char* const* env = plan.env ? envp.data() : environ;
  const pid_t pid = check_syscall("fork", "", [] { return ::fork(); });
  if (pid == 0) child(plan, argv.data(), env);
  return pid;
}

std::size_t write_once(int fd, std::string_view data) {
  unixext::Sigpipe_held held;
  return unixext::write_once(fd, data.data(), data.size());
}

}  // namespace q4::spawn
