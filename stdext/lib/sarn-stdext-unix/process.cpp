#include "stdext/lib/sarn-stdext-unix/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/defer.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

extern char** environ;

namespace q4::unixext {
namespace {

// An argv built before forking; pointers stay valid while the object lives.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& args) : storage(args) {
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

pid_t fork_or_raise() { return check_syscall("fork", "", [] { return ::fork(); }); }

// Candidate paths for prog as execvp would try them.
std::vector<std::string> search_path(const std::string& prog) {
  if (prog.empty()) return {};
  if (prog.find('/') != std::string::npos) return {prog};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + prog);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return out;
}

std::string cmdline_of(const std::string& proc) {
  try {
    return string_of_file(proc + "/cmdline");
  } catch (...) {
    return {};
  }
}

// Whether execvp goes on with the next directory of the path after an exec
// failure with this error.
bool search_goes_on(int err) {
  switch (err) {
    case EACCES: case ENOENT: case ESTALE: case ENOTDIR: case ENODEV: case EHOSTUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::pair<pid_t, Process_status> waitpid(pid_t pid) {
  int status = 0;
  const pid_t ended = check_syscall("waitpid", "", [&] { return ::waitpid(pid, &status, 0); });
  if (WIFEXITED(status)) return {ended, {Process_status::Kind::exited, WEXITSTATUS(status)}};
  if (WIFSIGNALED(status)) return {ended, {Process_status::Kind::signaled, WTERMSIG(status)}};
  return {ended, {Process_status::Kind::stopped, WSTOPSIG(status)}};
}

void daemonize() {
  if (fork_or_raise() != 0) std::exit(0);
  if (::setsid() == -1) failwith("Unix.setsid failed");
  if (fork_or_raise() != 0) std::exit(0);
  standard_fds_to_null();
}

namespace {

int open_null() {
  return check_syscall("open", "/dev/null", [] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
}

// Puts the /dev/null descriptor null on fd, inherited by what the process
// executes. When null is fd itself, dup2 would do nothing and leave it
// close-on-exec: the flag is cleared instead.
void null_onto(int null, int fd) {
  if (fd == null) check_syscall("fcntl", "", [&] { return ::fcntl(fd, F_SETFD, 0); });
  else check_syscall("dup2", "", [&] { return ::dup2(null, fd); });
}

}  // namespace

void standard_fds_to_null() {
  // The open takes the lowest free number, which may be one of the three.
  const int null = open_null();
  auto close_null = defer([null] {
    if (null > 2) ::close(null);
  });
  for (int fd = 0; fd < 3; ++fd) null_onto(null, fd);
}

void closed_standard_fds_to_null() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open_null();
    auto close_null = defer([null, fd] {
      if (null != fd) ::close(null);
    });
    null_onto(null, fd);
  }
}

void pidfile_write(const std::string& path) {
  with_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0640, [](int fd) {
    std::string text = std::to_string(::getpid()) + "\n";
    if (write_looping(fd, text.data(), text.size()) != text.size()) failwith("pidfile_write failed");
    return 0;
  });
}

std::optional<std::int64_t> pidfile_read(const std::string& path) {
  return with_file(path, O_RDONLY, 0, [](int fd) -> std::optional<std::int64_t> {
    char buf[80];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::size_t i = 0;
    bool neg = false;
    if (buf[0] == '-' || buf[0] == '+') {
      neg = buf[0] == '-';
      i = 1;
    }
    std::int64_t v = 0;
    std::size_t digits = 0;
    for (; i < static_cast<std::size_t>(n) && buf[i] >= '0' && buf[i] <= '9'; ++i, ++digits) {
      if (v > (INT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + (buf[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    return neg ? -v : v;
  });
}

std::pair<pid_t, int> execv_get_output(const std::string& prog, const std::vector<std::string>& args) {
  Argv argv(args);
  int p[2];
  check_syscall("pipe", "", [&] { return ::pipe2(p, O_CLOEXEC); });
  auto close_pipe = defer([&] {
    ::close(p[0]);
    ::close(p[1]);
  });
  // With 0 or 1 closed in the caller a pipe end is 0 or 1: the child's dup2
  // onto 1 would then be a no-op that leaves close-on-exec set, or the read
  // end would stand where the caller keeps its standard descriptors. Both
  // ends move to 3 or above first.
  for (int& end : p) {
    if (end > 2) continue;
    const int moved = check_syscall("fcntl", "", [&] { return ::fcntl(end, F_DUPFD_CLOEXEC, 3); });
    ::close(end);
    end = moved;
  }
  const pid_t pid = fork_or_raise();
  close_pipe.cancel();
  if (pid == 0) {
    if (::dup2(p[1], 1) >= 0) ::execve(prog.c_str(), argv.ptrs.data(), environ);
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

// The candidates are tried as execvp does: a file the system cannot execute
// (ENOEXEC) is run by /bin/sh as a script, and the search stops at the first
// error other than those of search_goes_on. Everything is built before
// forking.
Process_status spawnvp(const std::function<void(pid_t)>& on_pid, const std::string& prog,
                       const std::vector<std::string>& args) {
  Argv argv(args);
  const std::vector<std::string> candidates = search_path(prog);
  std::vector<Argv> scripts;  // "/bin/sh", the candidate, args[1..]
  scripts.reserve(candidates.size());
  for (const auto& c : candidates) {
    std::vector<std::string> shell_args = {"/bin/sh", c};
    if (!args.empty()) shell_args.insert(shell_args.end(), args.begin() + 1, args.end());
    scripts.emplace_back(shell_args);
  }
  const bool searched = prog.find('/') == std::string::npos;
  pid_t pid = fork_or_raise();
  if (pid == 0) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      ::execve(candidates[i].c_str(), argv.ptrs.data(), environ);
      if (errno == ENOEXEC) ::execve("/bin/sh", scripts[i].ptrs.data(), environ);
      if (!searched || !search_goes_on(errno)) break;
    }
    ::_exit(127);
  }
  pervasiveext::ignore_exn([&] { on_pid(pid); });
  return waitpid(pid).second;
}

Process_status spawnvp(const std::string& prog, const std::vector<std::string>& args) {
  return spawnvp([](pid_t) {}, prog, args);
}

void double_fork(const std::function<void()>& f) {
  pid_t pid = fork_or_raise();
  if (pid == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(errno);
    if (grandchild > 0) ::_exit(0);
    pervasiveext::ignore_exn(f);
    ::_exit(0);
  }
  const Process_status status = waitpid(pid).second;
  if (status.kind == Process_status::Kind::exited && status.code != 0)
    throw q4::Unix_error(status.code, "fork", "");
}

void close_all_fds_except(std::span<const int> keep) noexcept {
  int high = -1;
  for (int fd : keep) high = std::max(high, fd);
  if (::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0U, 0) != 0) {
    long max = get_max_fd();
    for (long fd = high + 1; fd <= max; ++fd) ::close(static_cast<int>(fd));
  }
  for (int fd = 0; fd < high; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
}

long get_max_fd() noexcept { return ::sysconf(_SC_OPEN_MAX); }

void kill_and_wait(pid_t pid, int signal, double timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (pid <= 0 || !file_exists(proc)) return;
  const std::string reference = cmdline_of(proc);
  check_syscall("kill", "", [&] { return ::kill(pid, signal); });
  double left = timeout;
  bool quit = false;
  while (file_exists(proc) && !quit && left > 0) {
    if (cmdline_of(proc) == reference) {
      ::poll(nullptr, 0, 30);
      left -= 0.03;
    } else {
      quit = true;
    }
  }
  if (left <= 0) throw Process_still_alive();
}

std::string string_of_signal(int signal) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"},   {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},
      {SIGILL, "SIGILL"},   {SIGINT, "SIGINT"},     {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"},
      {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"},   {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},
      {SIGUSR2, "SIGUSR2"}, {SIGCHLD, "SIGCHLD"},   {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},
      {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},   {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
  };
  for (const auto& [n, name] : kNames) {
    if (n == signal) return name;
  }
  return "(tydecl signal " + std::to_string(signal) + " with an unknown name)";
}

}  // namespace q4::unixext
