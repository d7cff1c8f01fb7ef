// Starting commands through the fork/exec helper daemon, waiting for them,
// and running a command to collect its output.
//
// Every child is started by the daemon listening on `main_socket()`; this
// process never forks. Operations share no state: any number of threads may
// start and wait for children at once, each handle used by one thread at a
// time. Descriptors given to these functions stay the caller's (they are
// passed to the daemon, not closed). Failures of the conversation propagate
// as the helpers of fecomms.h raise them (q4::Unix_error, q4::End_of_file,
// decoding failures).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "base/result.h"
#include "base/setting.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/process.h"

namespace q4::forkhelpers {

// The daemon's socket; "/var/sarn/forker/main" unless changed.
Setting<std::string>& main_socket();
// Where with_logfile_fd makes its files; empty (the default) means the
// system's temporary directory ($TMPDIR, else "/tmp").
Setting<std::string>& log_directory();

// Seconds execute_command_get_output waits, once it has killed a child whose
// time limit passed, for the daemon to report that child's end; 5 unless
// changed.
Setting<double>& kill_grace();

// "/sbin", "/usr/sbin", "/bin", "/usr/bin": a child started without an
// explicit environment gets exactly "PATH=" and these joined with ":".
const std::vector<std::string>& default_path();

using process_status = unixext::Process_status;

// A child started through the daemon (FEFork). The handle owns the
// conversation's connection, which stays open until the child has been
// waited for or released; the handle is then spent.
struct pidty {
  unixext::Fd connection;
  std::int64_t pid = 0;
};

// True for 1..INT32_MAX, the ids that name one process. kill(2) takes 0 and
// negative ids as process groups (-1: every process), and wider values
// would be truncated to one of those or to another process.
bool is_process_id(std::int64_t pid);

// Sends sig to the child of h: 0, or -1 with errno set. A pid that is not a
// process id gives EINVAL and nothing is sent.
int signal_child(const pidty& h, int sig);

// How the child's descriptor 1 is handled.
struct No_syslogging {};
struct Syslog_default_key {};
struct Syslog_with_key {
  std::string key;
};
using syslog_stdout = std::variant<No_syslogging, Syslog_default_key, Syslog_with_key>;

// A non-zero exit code: Forkhelpers.Subprocess_failed(3).
class Subprocess_failed : public Exn {
 public:
  explicit Subprocess_failed(std::int64_t code);
  std::int64_t code() const noexcept { return code_; }

 private:
  std::int64_t code_;
};
// The signal that killed or stopped the child: Forkhelpers.Subprocess_killed(9).
class Subprocess_killed : public Exn {
 public:
  explicit Subprocess_killed(std::int64_t signal);
  std::int64_t signal() const noexcept { return signal_; }

 private:
  std::int64_t signal_;
};
// The time limit passed: Forkhelpers.Subprocess_timeout.
class Subprocess_timeout : public Exn {
 public:
  Subprocess_timeout();
};
// A command that did not exit with code 0:
// Forkhelpers.Spawn_internal_error("<error text>", "<output text>", _).
class Spawn_internal_error : public Exn {
 public:
  Spawn_internal_error(std::string err, std::string out, process_status status);
  const std::string& err() const noexcept { return err_; }
  const std::string& out() const noexcept { return out_; }
  const process_status& status() const noexcept { return status_; }

 private:
  std::string err_, out_;
  process_status status_;
};

struct Exec_options {
  // The child's whole environment ("NAME=value"); absent: the default PATH only.
  std::optional<std::vector<std::string>> env;
  // The child's streams 0, 1 and 2; absent ones are the daemon's choice.
  std::optional<int> stdin_fd, stdout_fd, stderr_fd;
  // Further descriptors under the caller's names; an argument equal to a name
  // becomes that descriptor's number in the child.
  std::vector<std::pair<std::string, int>> fds;
  syslog_stdout syslog = No_syslogging{};
  bool redirect_stderr_to_stdout = false;
};

// Has the daemon start cmd with args and gives the child's handle. The
// stream descriptors are named by fresh UUIDs. Cancel in answer to Setup or
// Exec is the daemon's refusal (no child started): it fails with "Forking
// executioner refused the command". Another answer than Setup_response
// fails with "Failed to communicate with forking executioner"; other than
// Execed, or Execed with a pid that is not a process id, with "This should
// never happen: Forkhelpers.safe_close_and_exec <location>". On any failure
// every connection made here is closed.
pidty safe_close_and_exec(const Exec_options& options, const std::string& cmd, const std::vector<std::string>& args);

// Waits for the child's end: (pid, status); the connection is then closed. An
// answer other than Finished fails with "This should never happen:
// Forkhelpers.waitpid <location>"; a failed read leaves the connection open.
std::pair<std::int64_t, process_status> waitpid(pidty& h);
// waitpid when the child's end has already been reported, else (0, exited 0)
// at once with the handle still live.
std::pair<std::int64_t, process_status> waitpid_nohang(pidty& h);
// Tells the daemon nobody will wait and closes the connection. EPIPE (the
// daemon already gone) is ignored; other write errors propagate and leave
// the connection open.
void dontwaitpid(pidty& h);
// waitpid; exit code n != 0 raises Subprocess_failed(n), a signal n raises
// Subprocess_killed(n).
void waitpid_fail_if_bad_exit(pidty& h);
std::int64_t getpid(const pidty& h);
// "(FEFork (<connection>,<pid>))".
std::string string_of_pidty(const pidty& h);

// What with_logfile_fd gives: the log text (or, when kept, the file's path)
// with f's value, or the log text with f's exception.
template <class V>
struct Succeeded {
  std::string text;
  V value;
};
struct Failed {
  std::string text;
  std::exception_ptr exn;
};
template <class V>
using logfile_result = std::variant<Succeeded<V>, Failed>;

namespace detail {
// A new log file "<prefix>XXXXXX.log", mode 0600, opened close-on-exec for
// reading and writing. Removed when destroyed unless kept.
class Logfile {
 public:
  Logfile(std::string_view prefix, bool delete_log);
  ~Logfile();
  Logfile(const Logfile&) = delete;
  Logfile& operator=(const Logfile&) = delete;
  int fd() const noexcept { return fd_.get(); }
  // Closes the file; gives the contents (the file removed) or, when kept, the path.
  std::string succeeded();
  // Closes and removes the file, kept or not; gives the contents.
  std::string failed();

 private:
  std::string contents() const;
  std::string path_;
  bool keep_;
  unixext::Fd fd_;
};
}  // namespace detail

// Runs f on a descriptor open on a new temporary log file ("<prefix>...log")
// and gives what was written to it. With delete_log false the file stays and
// the result carries its path instead; when f raises, the contents come back
// and the file is removed either way. The descriptor is closed before this
// returns; f must not keep it. Creating or reading the file raises
// q4::Unix_error.
template <class F, class R = std::invoke_result_t<F&, int>>
logfile_result<std::conditional_t<std::is_void_v<R>, Unit, R>> with_logfile_fd(std::string_view prefix, F&& f,
                                                                                 bool delete_log = true) {
  using V = std::conditional_t<std::is_void_v<R>, Unit, R>;
  detail::Logfile log(prefix, delete_log);
  std::optional<V> value;
  try {
    if constexpr (std::is_void_v<R>) {
      f(log.fd());
      value.emplace();
    } else {
      value.emplace(f(log.fd()));
    }
  } catch (...) {
    auto e = std::current_exception();
    return Failed{log.failed(), e};
  }
  return Succeeded<V>{log.succeeded(), std::move(*value)};
}

struct Command_options {
  std::optional<std::vector<std::string>> env;
  syslog_stdout syslog = No_syslogging{};
  double timeout = -1.0;  // seconds; negative: no limit
};

// Runs cmd with args through the daemon and gives (output text, error text).
// The time limit covers writing the input, the run and reading the daemon's
// report of the child's end; a report that is all there when it is read
// gives the child's end even when that is after the limit (the reading
// thread may run late). When the limit passes with no byte of the report
// there, the child is killed with SIGKILL and its end awaited for at most
// kill_grace() seconds more, then Subprocess_timeout is raised; with part of
// the report there, the conversation is out of step: it is closed without a
// kill and Subprocess_timeout raised. When the kill fails (the child already
// gone), or the end is not reported within the grace (a child that cannot
// die yet, a daemon that does not answer), the conversation is closed
// instead and the child is left to the daemon. So once the daemon has
// answered Execed, the call returns within timeout + kill_grace() seconds
// whatever the daemon does. Any end other than exit code 0 raises
// Spawn_internal_error. Input is written to the child's stream 0; a child
// that stops reading makes it raise q4::Unix_error(EPIPE, "write") once the
// child has ended. Temporary files and pipes are gone whatever happens.
std::pair<std::string, std::string> execute_command_get_output(const std::string& cmd,
                                                               const std::vector<std::string>& args,
                                                               const Command_options& options = {});
std::pair<std::string, std::string> execute_command_get_output_send_stdin(const std::string& cmd,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& input,
                                                                          const Command_options& options = {});
std::pair<std::string, std::string> execute_command_get_output_inner(const std::string& cmd,
                                                                     const std::vector<std::string>& args,
                                                                     const std::optional<std::string>& input,
                                                                     const Command_options& options);

}  // namespace q4::forkhelpers
