/*
 * Runs commands by talking to a helper daemon instead of forking. Starting one takes two Unix
 * sockets: the first carries Setup, its response, Exec and Execed in strict turn, while the
 * second, at the path the response gives, takes the descriptors. The first connection then moves
 * into the pidty handle, and the child's end arrives on it as Finished, so waiting means reading
 * one more message and spends the handle. Output collection adds two log files, an optional input
 * pipe and one deadline shared by writing and waiting.
 */
#include "forkexec/lib/forkhelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/syscall.h"
#include "forkexec/lib/fecomms.h"
#include "forkexec/lib/spawn.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "uuid/lib/uuidv4.h"

namespace q4::forkhelpers {
namespace {

constexpr const char* kRefused = "Forking executioner refused the command";

std::string location(int line) { return std::string("File \"") + __FILE_NAME__ + "\", line " + std::to_string(line); }

process_status status_of(const fe::process_result& r) {
  using K = process_status::Kind;
  if (const auto* e = std::get_if<fe::Wexited>(&r)) return {K::exited, static_cast<int>(e->code)};
  if (const auto* s = std::get_if<fe::Wsignaled>(&r)) return {K::signaled, static_cast<int>(s->signal)};
  return {K::stopped, static_cast<int>(std::get<fe::Wstopped>(r).signal)};
}

// The flag says whether to log at all and the optional key refines it, so the default key travels
// as true with no key.
fe::syslog_stdout_t wire_of(const syslog_stdout& s) {
  if (std::holds_alternative<No_syslogging>(s)) return {false, std::nullopt};
  if (std::holds_alternative<Syslog_default_key>(s)) return {true, std::nullopt};
  return {true, std::get<Syslog_with_key>(s).key};
}

// Waits until fd is readable (or its peer gone) or the deadline passes; true
// when readable. No deadline: waits without limit.
bool wait_readable(int fd, std::optional<double> deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Rounded up so that 0.4 ms left polls for 1 ms; rounding down would give 0 and spin until
      // the deadline.
      const double left = std::ceil((*deadline - unixext::gettimeofday()) * 1000.0);
      // A wait too long for poll's int is cut to about 24.8 days, and the loop then polls again
      // for the rest.
      ms = left <= 0 ? 0 : left > 2147483647.0 ? 2147483647 : static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    // Only a finite wait can return 0, so deadline is set here. The clock is read again because a
    // cut wait ends before the deadline.
    if (r == 0 && unixext::gettimeofday() >= *deadline) return false;
    if (r < 0 && errno != EINTR) throw q4::Unix_error(errno, "select", "");
  }
}

// The daemon's next message on fd, whole by the deadline (none: no limit),
// or after it when it is all there by the time it is read; nullopt when it
// is not, `partial` telling whether bytes of it were taken.
std::optional<fe::ferpc> message_by(int fd, std::optional<double> deadline, bool& partial) {
  partial = false;
  if (!wait_readable(fd, deadline)) return std::nullopt;
  if (!deadline) return fecomms::read_raw_rpc(fd);
  try {
    return fecomms::read_raw_rpc_from([&](char* buf, std::size_t n) {
      const std::size_t got = unixext::time_limited_read_into(fd, buf, n, *deadline);
      // Stays true once set: if the 12 header bytes arrive and the text then times out with
      // nothing read, the message still counts as partly taken.
      partial = partial || got > 0;
      // A short read has to leave read_raw_rpc_from by an exception, which the handler below turns
      // into nullopt; other failures propagate.
      if (got < n) throw unixext::Timeout();
    });
  } catch (const unixext::Timeout&) {
    return std::nullopt;
  }
}

std::string temp_dir() {
  std::string dir = log_directory().get();
  if (!dir.empty()) return dir;
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

}  // namespace

Setting<std::string>& main_socket() {
  // Never freed, so the setting outlives static destruction and can still be read while the
  // process exits.
  static auto* s = new Setting<std::string>("/var/sarn/forker/main");
  return *s;
}

Setting<std::string>& log_directory() {
  static auto* s = new Setting<std::string>("");
  return *s;
}

Setting<double>& kill_grace() {
  static auto* s = new Setting<double>(5.0);
  return *s;
}

const std::vector<std::string>& default_path() {
  static const auto* p = new std::vector<std::string>{"/sbin", "/usr/sbin", "/bin", "/usr/bin"};
  return *p;
}

Subprocess_failed::Subprocess_failed(std::int64_t code)
    : Exn("Forkhelpers.Subprocess_failed", {ExnArg::integer(code)}), code_(code) {}
Subprocess_killed::Subprocess_killed(std::int64_t signal)
    : Exn("Forkhelpers.Subprocess_killed", {ExnArg::integer(signal)}), signal_(signal) {}
Subprocess_timeout::Subprocess_timeout() : Exn("Forkhelpers.Subprocess_timeout") {}
Spawn_internal_error::Spawn_internal_error(std::string err, std::string out, process_status status)
    : Exn("Forkhelpers.Spawn_internal_error", {ExnArg::text(err), ExnArg::text(out), ExnArg::opaque()}),
      err_(std::move(err)),
      out_(std::move(out)),
      status_(status) {}

bool is_process_id(std::int64_t pid) { return pid >= 1 && pid <= std::numeric_limits<std::int32_t>::max(); }

int signal_child(const pidty& h, int sig) {
  // Checked before the narrowing cast, which with a 32-bit pid_t would turn 4294967297 into
  // process 1.
  if (!is_process_id(h.pid)) {
    errno = EINVAL;
    return -1;
  }
  return ::kill(static_cast<pid_t>(h.pid), sig);
}

pidty safe_close_and_exec(const Exec_options& o, const std::string& cmd, const std::vector<std::string>& args) {
  unixext::Fd sock = fecomms::open_unix_domain_sock_client(main_socket().get());
  const std::string names[3] = {uuidv4::make(), uuidv4::make(), uuidv4::make()};
  const std::optional<int> streams[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};

  fe::setup_cmd c;
  c.cmdargs.reserve(args.size() + 1);
  c.cmdargs.push_back(cmd);
  c.cmdargs.insert(c.cmdargs.end(), args.begin(), args.end());
  if (o.env) {
    c.env = *o.env;
  } else {
    std::string path = "PATH=";
    // "PATH=" is 5 characters long, so the first directory gets no colon:
    // PATH=/sbin:/usr/sbin:/bin:/usr/bin.
    for (const auto& d : default_path()) path += (path.size() > 5 ? ":" : "") + d;
    c.env = {path};
  }
  // Each given stream is announced as its UUID with its number in the child; with only streams 0
  // and 1 given, the map gets 1, then 0.
  for (int i = 2; i >= 0; --i) {
    if (streams[i]) c.id_to_fd_map.emplace_back(names[i], i);
  }
  // No number is fixed for these; the name alone identifies the descriptor.
  for (const auto& [name, fd] : o.fds) c.id_to_fd_map.emplace_back(name, std::nullopt);
  c.syslog_stdout = wire_of(o.syslog);
  c.redirect_stderr_to_stdout = o.redirect_stderr_to_stdout;

  fecomms::write_raw_rpc(sock.get(), fe::Setup{std::move(c)});
  const fe::ferpc answer = fecomms::read_raw_rpc(sock.get());
  if (std::holds_alternative<fe::Cancel>(answer)) failwith(kRefused);
  const auto* response = std::get_if<fe::Setup_response>(&answer);
  if (!response) failwith("Failed to communicate with forking executioner");

  // Can be opened only now, since the path comes from the response; it closes when this function
  // returns or raises.
  const unixext::Fd fd_sock = fecomms::open_unix_domain_sock_client(response->response.fd_sock_path);
  // The names must be those announced in Setup, as they are what ties a received descriptor to its
  // map entry. Everything is sent before Exec asks for the start.
  for (int i = 0; i < 3; ++i) {
    if (streams[i]) fecomms::send_named_fd(fd_sock.get(), names[i], *streams[i]);
  }
  for (const auto& [name, fd] : o.fds) fecomms::send_named_fd(fd_sock.get(), name, fd);
  fecomms::write_raw_rpc(sock.get(), fe::Exec{});
  const fe::ferpc started = fecomms::read_raw_rpc(sock.get());
  if (std::holds_alternative<fe::Cancel>(started)) failwith(kRefused);
  const auto* execed = std::get_if<fe::Execed>(&started);
  // Refusing a bad pid here keeps it out of the handle that signal_child and getpid later use.
  if (!execed || !is_process_id(execed->pid)) {
    failwith("This should never happen: Forkhelpers.safe_close_and_exec " + location(__LINE__));
  }
  return pidty{std::move(sock), execed->pid};
}

namespace {
// The end of h's child as the daemon's message m reports it; h's connection
// is closed first.
std::pair<std::int64_t, process_status> end_of(pidty& h, const fe::ferpc& m) {
  // Reset before the check, so an unexpected answer spends the handle too.
  h.connection.reset();
  const auto* finished = std::get_if<fe::Finished>(&m);
  if (!finished) failwith("This should never happen: Forkhelpers.waitpid " + location(__LINE__));
  return {h.pid, status_of(finished->result)};
}
}  // namespace

std::pair<std::int64_t, process_status> waitpid(pidty& h) { return end_of(h, fecomms::read_raw_rpc(h.connection.get())); }

std::pair<std::int64_t, process_status> waitpid_nohang(pidty& h) {
  pollfd p{h.connection.get(), POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0 && errno != EINTR) throw q4::Unix_error(errno, "select", "");
  // Readable may mean only the first bytes or a closed peer, so waitpid can still block for the
  // rest of the message or raise.
  if (r > 0) return waitpid(h);
  return {0, {process_status::Kind::exited, 0}};
}

void dontwaitpid(pidty& h) {
  try {
    fecomms::write_raw_rpc(h.connection.get(), fe::Dontwaitpid{});
  } catch (const q4::Unix_error& e) {
    if (e.err() != EPIPE) throw;
  }
  h.connection.reset();
}

void waitpid_fail_if_bad_exit(pidty& h) {
  const auto status = waitpid(h).second;
  switch (status.kind) {
    case process_status::Kind::exited:
      if (status.code != 0) throw Subprocess_failed(status.code);
      return;
    case process_status::Kind::signaled:
    case process_status::Kind::stopped:
      throw Subprocess_killed(status.code);
  }
}

std::int64_t getpid(const pidty& h) { return h.pid; }

std::string string_of_pidty(const pidty& h) {
  return "(FEFork (" + std::to_string(h.connection.get()) + "," + std::to_string(h.pid) + "))";
}

namespace detail {

Logfile::Logfile(std::string_view prefix, bool delete_log) : keep_(!delete_log) {
  std::string name = temp_dir() + "/" + std::string(prefix) + "XXXXXX.log";
  // mkostemps replaces the six X in place; 4 is the length of the ".log" suffix after them.
  fd_.reset(check_syscall("mkstemp", name, [&] { return ::mkostemps(name.data(), 4, O_CLOEXEC); }));
  path_ = std::move(name);
  // Removed at once when not kept: the open descriptor is all that is needed.
  if (!keep_) unixext::unlink_safe(path_);
}

Logfile::~Logfile() {
  if (!keep_) return;
  // A descriptor still open means neither succeeded() nor failed() finished, so even a file meant
  // to be kept is removed; after succeeded() it is closed and the file stays.
  if (fd_) unixext::unlink_safe(path_);
}

std::string Logfile::contents() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // Reading at an explicit offset starts from byte 0 although writing has moved the file
    // position, and leaves that position, shared with the child, alone.
    const ssize_t n = check_syscall("read", path_, [&] { return ::pread(fd_.get(), buf, sizeof buf, at); });
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::string Logfile::succeeded() {
  if (keep_) {
    fd_.reset();
    return path_;
  }
  // Read before closing: the file has no name any more, so it could not be opened again.
  std::string text = contents();
  fd_.reset();
  return text;
}

std::string Logfile::failed() {
  std::string text;
  // A read error is swallowed, giving an empty text, so that it cannot replace the exception
  // with_logfile_fd is about to hand back.
  try {
    text = contents();
  } catch (...) {
  }
  fd_.reset();
  if (keep_) unixext::unlink_safe(path_);
  keep_ = false;
  return text;
}

}  // namespace detail

std::pair<std::string, std::string> execute_command_get_output_inner(const std::string& cmd,
                                                                     const std::vector<std::string>& args,
                                                                     const std::optional<std::string>& input,
                                                                     const Command_options& options) {
  unixext::Fd in_read, in_write;
  if (input) {
    int p[2];
    // Close-on-exec matters for the write end: a copy inherited by another program would keep the
    // child from seeing the end of its input.
    check_syscall("pipe", "", [&] { return ::pipe2(p, O_CLOEXEC); });
    in_read.reset(p[0]);
    in_write.reset(p[1]);
  }
  auto run = [&](int out_fd, int err_fd) {
    Exec_options eo;
    eo.env = options.env;
    if (input) eo.stdin_fd = in_read.get();
    eo.stdout_fd = out_fd;
    eo.stderr_fd = err_fd;
    eo.syslog = options.syslog;
    pidty h = safe_close_and_exec(eo, cmd, args);
    // Only the child holds the read end now, so a child that stops reading
    // gives EPIPE instead of a writer blocked forever.
    in_read.reset();
    std::optional<double> deadline;
    // Counted from after the start, so the conversation that starts the child is outside the
    // limit.
    if (options.timeout >= 0) deadline = unixext::gettimeofday() + options.timeout;
    bool timed_out = false;
    std::exception_ptr write_failure;
    if (input) {
      try {
        unixext::write_all(in_write.get(), *input, deadline);
      } catch (const unixext::Timeout&) {
        timed_out = true;
      } catch (...) {
        // Held back rather than raised, so that the child's end is still collected first.
        write_failure = std::current_exception();
      }
      // Closing gives the child end of input; without it, a child that reads to the end would
      // never finish and the wait below would run to the deadline.
      in_write.reset();
    }
    std::optional<fe::ferpc> end;
    bool partial = false;
    // When writing the input timed out, no report is looked for: end stays empty, partial stays
    // false, and the child is killed below.
    if (!timed_out) end = message_by(h.connection.get(), deadline, partial);
    if (!end) {
      // After part of a message the conversation is out of step (and the
      // child may be gone): it is closed without a kill.
      if (!partial && signal_child(h, SIGKILL) == 0) {
        const auto killed = message_by(h.connection.get(), unixext::gettimeofday() + kill_grace().get(), partial);
        if (killed) (void)end_of(h, *killed);
      }
      h.connection.reset();
      throw Subprocess_timeout();
    }
    const process_status status = end_of(h, *end).second;
    // Outranks the status: after a failed write even an exit with code 0 is raised as the write
    // error.
    if (write_failure) std::rethrow_exception(write_failure);
    return status;
  };
  // The inner call catches what run raises and returns it as a Failed value, so the outer call
  // then succeeds with that value inside. The outer result is Failed only when the error log
  // itself could not be created or read, hence the two checks below.
  auto outer = with_logfile_fd("execute_command_get_out", [&](int out_fd) {
    return with_logfile_fd("execute_command_get_err", [&](int err_fd) { return run(out_fd, err_fd); });
  });
  if (auto* f = std::get_if<Failed>(&outer)) std::rethrow_exception(f->exn);
  auto& out = std::get<0>(outer);
  if (auto* f = std::get_if<Failed>(&out.value)) std::rethrow_exception(f->exn);
  auto& err = std::get<0>(out.value);
  if (err.value.kind == process_status::Kind::exited && err.value.code == 0) {
    return {std::move(out.text), std::move(err.text)};
  }
  throw Spawn_internal_error(std::move(err.text), std::move(out.text), err.value);
}

std::pair<std::string, std::string> execute_command_get_output(const std::string& cmd,
                                                               const std::vector<std::string>& args,
                                                               const Command_options& options) {
  return execute_command_get_output_inner(cmd, args, std::nullopt, options);
}

std::pair<std::string, std::string> execute_command_get_output_send_stdin(const std::string& cmd,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& input,
                                                                          const Command_options& options) {
  return execute_command_get_output_inner(cmd, args, input, options);
}

}  // namespace q4::forkhelpers
