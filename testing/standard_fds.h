// Running code with some of the standard descriptors 0, 1 and 2 closed, and
// telling what they are afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/exn.h"

namespace q4::test {

// What descriptors 0, 1 and 2 are, one word each, separated by blanks:
// "closed", "other" (open on something else than /dev/null) or "null"; an
// open one gets "-cloexec" behind when it is close-on-exec and "-ro" or "-wo"
// when it is not open for both reading and writing. "null null null" is
// /dev/null on all three, inherited by a program the process executes.
inline std::string standard_fds_report() {
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return "no /dev/null";
  std::string out;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd > 0) out += ' ';
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      out += "closed";
      continue;
    }
    out += S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev ? "null" : "other";
    if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) out += "-cloexec";
    const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode == O_RDONLY) out += "-ro";
    if (mode == O_WRONLY) out += "-wo";
  }
  return out;
}

// Runs `body` in a forked child whose descriptors `closed` are closed first
// and gives the text it returns ("raised: " and the text of what it raised).
// `body` may fork and end the processes it leaves (daemonising does): the
// answer is what the process that returns from `body` reports, read until
// every process holding the reporting pipe has ended; the child forked here
// is reaped. The calling process is not changed.
inline std::string with_standard_fds_closed(const std::vector<int>& closed, const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return "no fork";
  }
  if (child == 0) {
    ::close(p[0]);
    const int report = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);  // clear of 0-2 and of the numbers the body takes
    ::close(p[1]);
    for (int fd : closed) ::close(fd);
    std::string text;
    try {
      text = body();
    } catch (...) {
      text = "raised: " + current_exn_text();
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(report, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(p[0]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace q4::test
