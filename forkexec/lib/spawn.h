// Starting a program in a forked child from a plan made beforehand, and
// writing to a child's input pipe without the risk of SIGPIPE.
//
// Everything the child needs (argument and environment vectors, descriptor
// operations) is built before the fork; between fork and exec the child makes
// only async-signal-safe calls, so `start` may be called from any thread of a
// multithreaded process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q4::spawn {

// A descriptor operation run in the child, in order: duplicate source onto
// target (close-on-exec cleared on the target), or close a descriptor.
struct Dup2 {
  int source;
  int target;
  bool operator==(const Dup2&) const = default;
};
struct Close {
  int fd;
  bool operator==(const Close&) const = default;
};
using fd_operation = std::variant<Dup2, Close>;

// Runs one operation in this process with async-signal-safe calls alone, so
// also between fork and exec: 0, or the errno of the call that failed, whose
// name ("dup2", "fcntl" for a Dup2 onto itself, "close") is put in *call. An
// interrupted close counts as done: the descriptor is gone.
int apply(const fd_operation& op, const char** call) noexcept;

struct Plan {
  std::string program;            // executed as is, no path search
  std::vector<std::string> argv;  // argv[0] included
  // The child's whole environment; absent: the parent's.
  std::optional<std::vector<std::string>> env;
  std::vector<fd_operation> fd_operations;
  // When present, after the operations every descriptor not listed is closed
  // and the listed ones lose close-on-exec.
  std::optional<std::vector<int>> keep;
  bool reset_signals = false;   // default dispositions, empty signal mask
  bool reset_niceness = false;  // back to niceness 0; a refusal is ignored
  bool new_session = false;     // setsid
  int failure_exit_code = 1;    // the child's exit code when a step or exec fails
};

// Forks and runs the plan in the child; returns the child's process id at
// once. The caller must wait for the child. A failed fork raises
// q4::Unix_error(err, "fork").
pid_t start(const Plan& plan);

// One write(2) of data; gives the number of bytes taken. A closed reader
// raises q4::Unix_error(EPIPE, "write") and never a signal (SIGPIPE is held as
// by unixext::Sigpipe_held). Raises q4::Unix_error(err, "write").
std::size_t write_once(int fd, std::string_view data);

}  // namespace q4::spawn
