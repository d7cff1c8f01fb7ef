// Process-level helpers of Unixext: daemonising, pid files, running
// programs, closing descriptors, stopping a process and naming signals.
//
// The fork-based helpers fork the whole process; only the calling thread
// exists in the child. Between fork and exec the children make only
// async-signal-safe calls: argument vectors and program paths are built
// before forking.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/exn.h"

namespace q4::unixext {

// The process still runs the same program after kill_and_wait's timeout:
// Unixext.Process_still_alive.
class Process_still_alive : public Exn {
 public:
  Process_still_alive() : Exn("Unixext.Process_still_alive") {}
};

// A child's termination status.
struct Process_status {
  enum class Kind { exited, signaled, stopped };
  Kind kind;
  int code;  // exit code or signal number
  bool operator==(const Process_status&) const = default;
};

// Waits for the child pid (-1: any child) to end, retrying on EINTR, and
// gives the id of the child that ended with its status. Raises
// q4::Unix_error(err, "waitpid", "") on failure (ECHILD: no such child).
std::pair<pid_t, Process_status> waitpid(pid_t pid);

// Forks twice and returns only in the grandchild, which leads no session
// (a new one was made in between) and has /dev/null on descriptors 0, 1 and
// 2 (standard_fds_to_null). The two parents end with exit(0).
void daemonize();

// Puts /dev/null, open for reading and writing, on descriptors 0, 1 and 2,
// none of them close-on-exec, whichever of them were open or closed; the
// descriptor opened for it is closed unless it is one of the three. Raises
// q4::Unix_error.
void standard_fds_to_null();
// Puts /dev/null (as above) on those of descriptors 0, 1 and 2 that are
// closed and leaves the others alone, so that no descriptor opened later
// takes one of their numbers. Raises q4::Unix_error.
void closed_standard_fds_to_null();

// Writes the decimal process id and "\n" to path (mode 0640).
void pidfile_write(const std::string& path);
// The process id at the very start of path's first 80 bytes (optional sign,
// no leading blanks); nullopt when there is none. Only a failure to open the
// file raises q4::Unix_error.
std::optional<std::int64_t> pidfile_read(const std::string& path);

// Starts prog (no path search) with args and the current environment, its
// descriptor 1 on a pipe, whichever of the caller's descriptors 0-2 are
// closed. Gives (pid, read end); the caller owns the read end (close-on-exec,
// never 0, 1 or 2) and must wait for the child. An exec failure ends the
// child with code 127.
std::pair<pid_t, int> execv_get_output(const std::string& prog, const std::vector<std::string>& args);

// Runs prog with args, following execvp's rules: a name without '/' is
// searched in PATH ("/bin:/usr/bin" when unset), and a file the system cannot
// execute itself is run as a script by /bin/sh. Calls on_pid with the child's
// id (its exceptions are dropped) and waits for the child's status. An exec
// failure ends the child with code 127.
Process_status spawnvp(const std::function<void(pid_t)>& on_pid, const std::string& prog,
                       const std::vector<std::string>& args);
Process_status spawnvp(const std::string& prog, const std::vector<std::string>& args);

// Runs f in a grandchild that nobody has to wait for; returns once the
// intermediate child has been reaped. f's exceptions are dropped and the
// grandchild ends with _exit(0). When the intermediate child cannot fork, f
// does not run and q4::Unix_error(err, "fork", "") is raised.
void double_fork(const std::function<void()>& f);

// Closes every open descriptor of the process except those in keep.
// Async-signal-safe (meant for a freshly forked child): allocates nothing.
void close_all_fds_except(std::span<const int> keep) noexcept;

// The open-files limit of the process.
long get_max_fd() noexcept;
inline long stub_unixext_get_max_fd() noexcept { return get_max_fd(); }

// Sends `signal` to pid and watches /proc until the process is gone or runs
// another program; raises Process_still_alive after `timeout` seconds
// (counted in 0.03 s steps). Returns at once for pid <= 0 or a pid without a
// /proc entry. A failing kill raises q4::Unix_error(err, "kill", "").
void kill_and_wait(pid_t pid, int signal = SIGTERM, double timeout = 10.0);

// "SIGTERM" and the like for 20 common signals; otherwise
// "(tydecl signal %d with an unknown name)".
std::string string_of_signal(int signal);

}  // namespace q4::unixext
