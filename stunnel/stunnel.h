// TLS connections through `stunnel` child programs: each tunnel is one child
// in client mode joined to the caller by a Unix-domain socket pair. What the
// caller writes to its end goes encrypted to the remote host and port; what
// comes back arrives decrypted.
//
// Children start through the fork/exec helper daemon (forkexec/lib/
// forkhelpers.h) or with a plain fork. The module's settings (legacy flag,
// cipher lists, idle timeout, log hook, executable path) are process-wide,
// each read and written under a lock; the last writer wins. Tunnels share
// nothing else: any number of threads may make and close tunnels at once, a
// tunnel being used by one thread at a time. Logs go to the logger "stunnel".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "base/setting.h"
#include "forkexec/lib/forkhelpers.h"
#include "forkexec/lib/spawn.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::stunnel {

// No executable found: Stunnel.Stunnel_binary_missing.
class Stunnel_binary_missing : public Exn {
 public:
  Stunnel_binary_missing();
};
// A failure named by text: Stunnel.Stunnel_error("Connection refused").
class Stunnel_error : public Exn {
 public:
  explicit Stunnel_error(std::string text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};
// The peer's certificate was refused: Stunnel.Stunnel_verify_error("<reason>").
class Stunnel_verify_error : public Exn {
 public:
  explicit Stunnel_verify_error(std::string text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};
// The configuration could not be handed to the child:
// Stunnel.Stunnel_initialisation_failed.
class Stunnel_initialisation_failed : public Exn {
 public:
  Stunnel_initialisation_failed();
};

// The child of a tunnel: started with a plain fork, through the helper
// daemon, or not (yet).
struct StdFork {
  pid_t pid = 0;
};
struct FEFork {
  forkhelpers::pidty handle;
};
struct Nopid {};
using pid = std::variant<StdFork, FEFork, Nopid>;

// One tunnel. Move-only: it owns its end of the socket pair and, for FEFork,
// the conversation with the daemon. Destroying a tunnel closes those but
// neither waits for nor kills the child: `disconnect` does. After
// `disconnect` the fields stay readable but the tunnel carries no traffic.
struct t {
  stunnel::pid pid = Nopid{};
  unixext::Fd fd;  // the caller's end; the child has the other as 0 and 1
  std::string host;
  std::int64_t port = 0;
  double connected_time = 0;  // seconds since the epoch when made
  std::optional<std::int64_t> unique_id;  // the caller's own tag
  std::string logfile;  // the kept log with extended diagnosis, else ""
  bool verified = false;
  bool legacy = false;  // the legacy flag when the tunnel was made
};

// Fixed places, changeable for tests: "/etc/stunnel/certs",
// "/etc/stunnel/crls", and the flag file "/var/sarn/verify_certificates".
Setting<std::string>& certificate_path();
Setting<std::string>& crl_path();
Setting<std::string>& verify_certificates_path();
// "TIMEOUTidle" of the configuration; none at first.
Setting<std::optional<std::int64_t>>& timeoutidle();
// Run "/usr/sbin/stunnelng" with arguments instead of a configuration text.
Setting<bool>& use_stunnelng();

// Creates the module's logger. Call once at start-up.
void init();

void set_legacy_protocol_and_ciphersuites_allowed(bool allowed);
bool is_legacy_protocol_and_ciphersuites_allowed();
// Replaces the good cipher list (initially "!EXPORT:RSA+AES128-SHA256") as
// given; a text blank after trimming raises Stunnel_error and keeps the list.
void set_good_ciphersuites(const std::string& s);
// Replaces the legacy cipher list (initially
// "RSA+AES256-SHA:RSA+AES128-SHA:RSA+RC4-SHA:RSA+DES-CBC3-SHA"); "" drops it.
void set_legacy_ciphersuites(const std::string& s);
std::optional<std::string> good_ciphersuites();
std::string legacy_ciphersuites();
// Called with each line `diagnose_failure` reads; replaced by `connect` when
// it is given a write_to_log function. Does nothing at first.
using log_fn = std::function<void(const std::string&)>;
void set_log_hook(log_fn hook);
// A copy of the hook in force, read under the settings' lock.
log_fn log_hook();

// True when host is a host name (dot-separated labels of letters, digits,
// '-' and '_', none empty or starting with '-', at most 253 bytes) or an IPv4
// or IPv6 address literal. Only such hosts reach a configuration.
bool valid_host(std::string_view host);
// Returns when a tunnel to host:port may be made; raises Stunnel_error
// ("Stunnel: refusing the host ...") for a host that is not `valid_host` and
// q4::Invalid_argument ("Stunnel: port <n>") for a port outside 0..65535.
void check_endpoint(const std::string& host, std::int64_t port);

// The configuration text handed to the child, one "\n"-ended line each:
// client=yes, foreground=yes, the socket options, the idle timeout (or an
// empty line), "connect=<host>:<port>", "fips = no", "debug=4" when
// extended, with verify "verify=2", "CApath=", "CRLpath=" and "checkHost="
// (or "checkIP=" for an address literal) with the host, then the protocol
// and cipher lines of legacy or normal mode. Raises what check_endpoint
// raises, and Stunnel_error when the good cipher list is unset.
std::string config_file(bool verify, bool extended, const std::string& host, std::int64_t port, bool legacy);

// The flag when given, else whether a file exists at verify_certificates_path().
bool must_verify_cert(std::optional<bool> verify_cert = std::nullopt);

// Looks the executable up: $KW_STUNNEL when set (not tested), else
// "/usr/sbin/stunnelng" when use_stunnelng, else the first executable of
// "/opt/tormel/libexec/stunnel/stunnel", "/usr/sbin/stunnel4",
// "/usr/sbin/stunnel", "/usr/bin/stunnel4", "/usr/bin/stunnel". Raises
// Stunnel_binary_missing (nothing stored) when none is.
void init_stunnel_path();
// The path found by the first successful lookup, looking it up when none was.
std::string stunnel_path();
// The path a lookup has stored, or none while none has succeeded; looks
// nothing up.
std::optional<std::string> found_stunnel_path();

struct Connect_options {
  std::optional<std::int64_t> unique_id;
  bool use_fork_exec_helper = true;
  // Receives the diagnostic texts of the starts; empty: none. When given it
  // also becomes the process-wide log hook (see set_log_hook), so whatever it
  // refers to must outlive every later diagnose_failure until the hook is
  // replaced.
  log_fn write_to_log;
  // Absent: decided by must_verify_cert.
  std::optional<bool> verify_cert;
  // Keep the child's log (debug level 4) for diagnose_failure; the caller
  // removes the file named by `logfile` when done.
  bool extended_diagnosis = false;
};

// A new tunnel to host:port whose child runs. Up to 5 starts are tried while
// the configuration cannot be handed over (Stunnel_initialisation_failed,
// 3 s apart, the last failure raised); every other failure propagates at
// once, after the log of the start has gone to write_to_log and the half-made
// tunnel has been disconnected. An endpoint that check_endpoint refuses
// raises its refusal before anything is made. Success does not prove the TLS
// session: a failure to reach or verify the peer shows as end of file on `fd`.
// The descriptors made for the child work whatever numbers this process has
// free: none of them is 0, 1 or 2, so a closed standard descriptor cannot
// put one where the child's streams go.
t connect(const std::string& host, std::int64_t port, const Connect_options& options = {});
// One start, with verification decided; checks the endpoint as connect does.
t attempt_one_connect(const std::string& host, std::int64_t port, const Connect_options& options, bool verify);

// Sleeps (select on no descriptors).
void pause_for(double seconds);

// Runs f up to n times while it raises Stunnel_initialisation_failed,
// pausing `pause` seconds after each such failure; then raises
// Stunnel_initialisation_failed. Other exceptions propagate at once.
template <class F>
auto retry(F&& f, int n, double pause = 3.0) -> decltype(f()) {
  for (;; --n) {
    if (n <= 0) throw Stunnel_initialisation_failed();
    try {
      return f();
    } catch (const Stunnel_initialisation_failed&) {
      pause_for(pause);
    }
  }
}

// Closes the tunnel's descriptor and collects its child: waiting for it, or
// with wait false only when it has already ended. With force a child still
// running is killed (SIGKILL) and then waited for. A child already gone
// (ECHILD, ESRCH) is no error, nor is a helper-started child whose
// conversation with the daemon has ended (end of file or ECONNRESET: the
// daemon is gone, so nobody can wait for the child here): that is logged
// and the conversation released. Other wait and kill errors propagate. A pid
// outside 1..INT32_MAX is never waited for nor signalled: a StdFork one
// raises q4::Unix_error(EINVAL, "waitpid"), and the kill of an FEFork one
// q4::Unix_error(EINVAL, "kill").
void disconnect(t& x, bool wait = true, bool force = false);

// Reads the tunnel's kept log line by line, passing each to the log hook,
// and raises what the first telling line says: Stunnel_verify_error with the
// reason of a certificate refusal, or Stunnel_error with "Connection
// refused", "No host resolved", "No route to host" or "Invalid argument".
// Returns when no line tells. A missing log raises q4::Unix_error.
void diagnose_failure(const t& x);
// The checks of one log line.
void check_verify_error(const std::string& line);
void check_error(const std::string& pattern, const std::string& line);

// The process id of a child; Nopid fails with "No pid!".
std::int64_t getpid(const stunnel::pid& p);

using fd_operation = spawn::fd_operation;
// Runs one descriptor operation in this process: Dup2 duplicates source onto
// target, target then without close-on-exec (also when source is target);
// Close closes the descriptor (an interrupted close is not repeated: the
// descriptor is gone). Raises q4::Unix_error(err, "dup2" | "fcntl" | "close").
void do_fd_operation(const fd_operation& op);

// Runs f and drops whatever it throws.
using pervasiveext::ignore_exn;

// Forks and, in the child, runs the descriptor operations, closes every
// descriptor not in `keep` (when given), sets niceness back to 0 (a refusal
// is ignored), starts a new session and executes args[0] with args, env or
// the inherited environment; a failing step ends the child with code 1.
// Returns the child's id. An empty args fails with "hd".
pid_t fork_and_exec(const std::vector<fd_operation>& pre_exec, const std::optional<std::vector<int>>& keep,
                    const std::optional<std::vector<std::string>>& env, const std::vector<std::string>& args);

// Starts and stops tunnels to host:port forever, printing progress on
// descriptor 1: a manual trial.
[[noreturn]] void test(const std::string& host, std::int64_t port);

}  // namespace q4::stunnel
