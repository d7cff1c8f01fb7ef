/*
 * Runs stunnel as a child process for a TLS client connection and hands the caller one end of a
 * socket pair whose other end is the child's stdin and stdout. connect checks the endpoint,
 * settles whether to verify, and retries attempt_one_connect, which starts the child directly or
 * through the fork/exec helper and, unless stunnelng is in use, sends it the text from config_file
 * through a pipe. disconnect closes the socket and collects the child, so a finished connection
 * has to pass through it. diagnose_failure turns a kept log into exceptions. Cipher lists, legacy
 * flag, binary path and log hook are process-wide and share one mutex.
 */
#include "stunnel/stunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "base/syscall.h"
#include "brel-idl/lib/debug.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "uuid/lib/uuidv4.h"

namespace q4::stunnel {
namespace {

const debug::Logger& log() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("stunnel"));  // outlives exit
  return l;
}

// The module's settings, under one lock.
struct State {
  // Not recursive: a function holding it must not call another function here that locks it, such
  // as good_ciphersuites() or log_hook(), or the thread deadlocks.
  std::mutex lock;
  bool legacy = false;
  // config_file refuses to produce a configuration while this is nullopt.
  std::optional<std::string> good_ciphers = "!EXPORT:RSA+AES128-SHA256";
  std::string legacy_ciphers = "RSA+AES256-SHA:RSA+AES128-SHA:RSA+RC4-SHA:RSA+DES-CBC3-SHA";
  // Empty until init_stunnel_path has stored a result. Nothing here sets it back to nullopt, and
  // stunnel_path relies on that.
  std::optional<std::string> path;
  log_fn log_hook = [](const std::string&) {};
};
State& state() {
  static State* s = new State;  // outlives exit
  return *s;
}

// Tried in this order by init_stunnel_path; the first executable one wins.
constexpr const char* kCandidates[] = {"/opt/tormel/libexec/stunnel/stunnel", "/usr/sbin/stunnel4", "/usr/sbin/stunnel",
                                       "/usr/bin/stunnel4", "/usr/bin/stunnel"};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Accepts 1 to 63 ASCII letters, digits, '-' or '_', with no '-' in front. Spaces and newlines
// fail, which matters because config_file puts the host into its line-based text.
bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-') return false;
  for (char c : l) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string describe(const stunnel::pid& p) {
  if (const auto* s = std::get_if<StdFork>(&p)) return "StdFork " + std::to_string(s->pid);
  if (const auto* f = std::get_if<FEFork>(&p)) return "FEFork " + std::to_string(f->handle.pid);
  return "Nopid";
}

// Collects a directly forked child. With wait, waitpid blocks until the child ends, so force has
// no effect. With force alone, a child still running (waitpid gives 0) is killed and the loop goes
// round once more, now blocking, to reap it. With neither, a running child is left as it is.
void collect_std_fork(pid_t child, bool wait, bool force) {
  // waitpid would take 0 and -1 as any child, kill as a process group.
  if (!forkhelpers::is_process_id(child)) throw q4::Unix_error(EINVAL, "waitpid", "");
  for (;;) {
    int status = 0;
    const pid_t r = retry_eintr([&] { return ::waitpid(child, &status, wait ? 0 : WNOHANG); });
    if (r < 0) {
      // No such child to wait for, for instance because it was collected earlier: nothing is left
      // to do.
      if (errno == ECHILD) return;
      throw q4::Unix_error(errno, "waitpid", "");
    }
    if (r != 0 || !force) return;
    // ESRCH means the process has already gone, so the next waitpid settles the matter.
    if (::kill(child, SIGKILL) != 0 && errno != ESRCH) throw q4::Unix_error(errno, "kill", "");
    wait = true;  // killed: its end comes at once
  }
}

// The end of a helper-started child as waitpid (or waitpid_nohang) reports
// it. A conversation that has ended (the daemon gone) can report nothing any
// more: the child counts as collected, as ECHILD does for a plain fork.
std::pair<std::int64_t, forkhelpers::process_status> wait_fe_fork(forkhelpers::pidty& h, bool wait) {
  const char* why = nullptr;
  try {
    return wait ? forkhelpers::waitpid(h) : forkhelpers::waitpid_nohang(h);
  } catch (const End_of_file&) {
    why = "end of file";
  } catch (const q4::Unix_error& e) {
    if (e.err() != ECONNRESET) throw;
    why = "ECONNRESET";
  }
  log().warn("The fork/exec helper's conversation for FEFork %lld ended (%s): its child cannot be waited for here",
             static_cast<long long>(h.pid), why);
  // Dropping the connection makes later collect_fe_fork calls return at once. The pid returned
  // below is non-zero, which the caller reads as collected; the exit status 0 is a filler, not the
  // child's real status.
  h.connection.reset();
  return {h.pid, {forkhelpers::process_status::Kind::exited, 0}};
}

// The counterpart of collect_std_fork for helper-started children, with the same meaning of wait
// and force. A pid of 0 from wait_fe_fork stands for a child still running. Without a connection
// there is nothing to ask, so the loop body is skipped.
void collect_fe_fork(forkhelpers::pidty& h, bool wait, bool force) {
  while (h.connection) {
    const auto [pid, status] = wait_fe_fork(h, wait);
    if (pid != 0 || !force) return;
    if (forkhelpers::signal_child(h, SIGKILL) != 0 && errno != ESRCH) throw q4::Unix_error(errno, "kill", "");
    wait = true;
  }
}

// A plainly forked child's Dup2 onto its streams 0, 1 and 2 would replace a
// descriptor of that number made for it (when this process has one of them
// closed). fd itself when it is above 2; else a copy of it at 3 or above
// (close-on-exec), held by `copy`.
int clear_of_streams(int fd, unixext::Fd& copy) {
  // The returned number stays valid only as long as both fd and copy are open, so copy has to
  // outlive the fork that uses it.
  if (fd > 2) return fd;
  copy.reset(check_syscall("fcntl", "F_DUPFD_CLOEXEC", [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }));
  return copy.get();
}
// Moves fd to a number of 3 or above when it is below.
void clear_of_streams(unixext::Fd& fd) {
  unixext::Fd copy;
  // For fd above 2 the same number comes back and fd is kept. For fd 1 the copy might be 5; the
  // numbers differ, so fd takes over the copy.
  if (clear_of_streams(fd.get(), copy) != fd.get()) fd = std::move(copy);
}

// The text logged when the configuration cannot be written.
std::string unix_error_text(const q4::Unix_error& e) {
  return "Caught Unix.Unix_error(" + std::string(std::strerror(e.err())) + ", " + e.call() + ", " + e.arg() +
         "); raising Stunnel_initialisation_failed";
}

}  // namespace

Stunnel_binary_missing::Stunnel_binary_missing() : Exn("Stunnel.Stunnel_binary_missing") {}
// The base class is initialised before text_, so text is still whole when the Exn argument is
// built from it; the move comes last.
Stunnel_error::Stunnel_error(std::string text) : Exn("Stunnel.Stunnel_error", {ExnArg::text(text)}), text_(std::move(text)) {}
Stunnel_verify_error::Stunnel_verify_error(std::string text)
    : Exn("Stunnel.Stunnel_verify_error", {ExnArg::text(text)}), text_(std::move(text)) {}
Stunnel_initialisation_failed::Stunnel_initialisation_failed() : Exn("Stunnel.Stunnel_initialisation_failed") {}

Setting<std::string>& certificate_path() {
  static auto* s = new Setting<std::string>("/etc/stunnel/certs");
  return *s;
}
Setting<std::string>& crl_path() {
  static auto* s = new Setting<std::string>("/etc/stunnel/crls");
  return *s;
}
Setting<std::string>& verify_certificates_path() {
  static auto* s = new Setting<std::string>("/var/sarn/verify_certificates");
  return *s;
}
Setting<std::optional<std::int64_t>>& timeoutidle() {
  static auto* s = new Setting<std::optional<std::int64_t>>(std::nullopt);
  return *s;
}
Setting<bool>& use_stunnelng() {
  static auto* s = new Setting<bool>(false);
  return *s;
}

void init() { (void)log(); }

void set_legacy_protocol_and_ciphersuites_allowed(bool allowed) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    state().legacy = allowed;
  }
  // The lock is released by now because good_ciphersuites and config_file take it themselves. The
  // check matters too: config_file would throw with no cipher list set.
  const std::string example = good_ciphersuites() ? config_file(false, false, "dummyhost", 443, allowed)
                                                  : "(Ciphersuites are not configured.)";
  log().info("legacy-config %s; example: %s", allowed ? "true" : "false", quoted(example).c_str());
}

bool is_legacy_protocol_and_ciphersuites_allowed() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().legacy;
}

// A blank string is refused and the old list stays. Trimming serves this test alone: an accepted
// string is stored as given, with its surrounding blanks.
void set_good_ciphersuites(const std::string& s) {
  log().info("set_good_ciphersuites received %s", quoted(s).c_str());
  std::size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  std::lock_guard<std::mutex> g(state().lock);
  if (a == b) {
    const auto& now = state().good_ciphers;
    throw Stunnel_error(
        "Stunnel.set_good_ciphersuites received a blank or empty string. Leaving it unchanged as " +
        (now ? "Some " + quoted(*now) : std::string("None")));
  }
  state().good_ciphers = s;
}

void set_legacy_ciphersuites(const std::string& s) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    state().legacy_ciphers = s;
  }
  log().info("set_legacy_ciphersuites: %s", quoted(s).c_str());
}

std::optional<std::string> good_ciphersuites() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().good_ciphers;
}

std::string legacy_ciphersuites() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().legacy_ciphers;
}

void set_log_hook(log_fn hook) {
  std::lock_guard<std::mutex> g(state().lock);
  state().log_hook = std::move(hook);
}

log_fn log_hook() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().log_hook;
}

// Accepts what domain_of_addr recognises as an address, or a name of at most 253 characters made
// of valid labels. For "a.b" the loop checks "a", moves start to 2, finds no further dot and
// checks "b". An empty label fails, so "a..b" and "a." are both refused.
bool valid_host(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  if (unixext::domain_of_addr(std::string(host))) return true;
  if (host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    if (!valid_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Port 0 passes; the accepted range is 0 to 65535. A bad host and a bad port raise different
// exception types.
void check_endpoint(const std::string& host, std::int64_t port) {
  if (!valid_host(host)) throw Stunnel_error("Stunnel: refusing the host " + quoted(host));
  if (port < 0 || port > 65535) throw Invalid_argument("Stunnel: port " + std::to_string(port));
}

// Builds the text that attempt_one_connect sends down the pipe. The settings are read afresh on
// each call, so a change affects later connections and not running ones.
std::string config_file(bool verify, bool extended, const std::string& host, std::int64_t port, bool legacy) {
  check_endpoint(host, port);
  const auto good = good_ciphersuites();
  if (!good) throw Stunnel_error("Stunnel: the good cipher suites are unset in this module");
  const auto idle = timeoutidle().get();
  std::string c = "client=yes\nforeground=yes\nsocket = r:TCP_NODELAY=1\nsocket = r:SO_KEEPALIVE=1\n"
                  "socket = a:SO_KEEPALIVE=1\n";
  c += idle ? "TIMEOUTidle = " + std::to_string(*idle) + "\n" : "\n";
  c += "connect=" + host + ":" + std::to_string(port) + "\n";
  c += "fips = no\n";
  if (extended) c += "debug=4\n";
  if (verify) {
    c += "verify=2\n";
    c += "CApath=" + certificate_path().get() + "\n";
    c += "CRLpath=" + crl_path().get() + "\n";
    // An address is matched with checkIP, a name with checkHost.
    c += (unixext::domain_of_addr(host) ? "checkIP=" : "checkHost=") + host + "\n";
  }
  if (legacy) {
    const std::string legacy_list = legacy_ciphersuites();
    // "all" widens the protocol range, and the two options then take SSLv2 and SSLv3 out again.
    c += "sslVersion = all\noptions = NO_SSLv2\noptions = NO_SSLv3\n";
    // The good suites come first. Lists "A" and "B" give "ciphers = A:B"; an empty legacy list
    // gives "ciphers = A", without a trailing colon.
    c += "ciphers = " + *good + (legacy_list.empty() ? "" : ":" + legacy_list) + "\n";
  } else {
    c += "sslVersion = TLSv1.2\nciphers = " + *good + "\n";
  }
  return c;
}

// An explicit choice wins. Otherwise the mere existence of the file turns verification on; its
// contents are not read.
bool must_verify_cert(std::optional<bool> verify_cert) {
  if (verify_cert) return *verify_cert;
  return unixext::file_exists(verify_certificates_path().get());
}

// KW_STUNNEL comes first, then the stunnelng setting, then the candidates. Only the candidates are
// tested with access(); a path from the first two is stored unchecked, and a wrong one shows up
// when the program is started.
void init_stunnel_path() {
  std::string found;
  if (const char* env = std::getenv("KW_STUNNEL")) {
    found = env;
  } else if (use_stunnelng().get()) {
    found = "/usr/sbin/stunnelng";
  } else {
    for (const char* c : kCandidates) {
      if (::access(c, X_OK) == 0) {
        found = c;
        break;
      }
    }
    if (found.empty()) throw Stunnel_binary_missing();
  }
  std::lock_guard<std::mutex> g(state().lock);
  state().path = std::move(found);
}

std::optional<std::string> found_stunnel_path() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().path;
}

// Searches on first use and then returns the stored path until init_stunnel_path is called again.
// The lock is dropped before the search because init_stunnel_path takes it. Two threads may both
// search; the later result is kept.
std::string stunnel_path() {
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (state().path) return *state().path;
  }
  init_stunnel_path();
  std::lock_guard<std::mutex> g(state().lock);
  return *state().path;
}

void pause_for(double seconds) {
  if (seconds <= 0) return;
  // Splits into whole seconds and microseconds: 1.5 becomes tv_sec 1 and tv_usec 500000.
  timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e6)};
  // Linux leaves the time not slept in tv, so a retry sleeps only the rest.
  retry_eintr([&] { return ::select(0, nullptr, nullptr, nullptr, &tv); });
}

// The endpoint is checked before retry, so a bad host or port fails at once. verify is also
// settled once, so all tries use the same answer even if the file behind it appears or goes
// meanwhile. A write_to_log given here replaces the process-wide hook that diagnose_failure calls
// later.
t connect(const std::string& host, std::int64_t port, const Connect_options& options) {
  check_endpoint(host, port);
  const bool verify = must_verify_cert(options.verify_cert);
  if (options.write_to_log) set_log_hook(options.write_to_log);
  return retry([&] { return attempt_one_connect(host, port, options, verify); }, 5);
}

t attempt_one_connect(const std::string& host, std::int64_t port, const Connect_options& options, bool verify) {
  check_endpoint(host, port);
  const log_fn write_to_log = options.write_to_log ? options.write_to_log : [](const std::string&) {};
  const bool extended = options.extended_diagnosis;
  std::vector<int> keep = {0, 1, 2};
  std::vector<std::string> args;
  unixext::Fd config_read, config_write;
  std::string name;
  const bool with_pipe = !use_stunnelng().get();
  if (with_pipe) {
    int p[2];
    check_syscall("pipe", "", [&] { return ::pipe2(p, O_CLOEXEC); });
    config_read.reset(p[0]);
    config_write.reset(p[1]);
    // Must come before the number is put into keep and args: the child's Dup2 onto 0, 1 and 2
    // would overwrite a pipe end sitting there, and a later move would leave both with a stale
    // number.
    clear_of_streams(config_read);  // kept by the child
    name = uuidv4::make();
    keep.push_back(config_read.get());
    // A directly forked child inherits the descriptor under its own number. With the helper the
    // argument is a unique name instead, tied to the descriptor through o.fds.
    args = {"-fd", options.use_fork_exec_helper ? name : std::to_string(config_read.get())};
  } else {
    if (verify) failwith("Assert_failure(\"stunnel.cpp: stunnelng cannot verify certificates\")");
    if (extended) args.push_back("-v");
    for (const char* a : {"-m", "client", "-s", "-", "-d"}) args.push_back(a);
    args.push_back(host + ":" + std::to_string(port));
  }
  int pair[2];
  check_syscall("socketpair", "", [&] { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair); });
  unixext::Fd theirs(pair[1]);
  t x;
  x.fd.reset(pair[0]);
  clear_of_streams(theirs);  // the child's streams 0 and 1
  x.host = host;
  x.port = port;
  x.connected_time = unixext::gettimeofday();
  x.unique_id = options.unique_id;
  x.verified = verify;
  // Taken once and used for the configuration as well, so the flag that disconnect looks at
  // matches what the child was given.
  x.legacy = is_legacy_protocol_and_ciphersuites_allowed();

  auto result = forkhelpers::with_logfile_fd(
      "stunnel",
      [&](int log_fd) {
        const std::string program = stunnel_path();
        if (options.use_fork_exec_helper) {
          forkhelpers::Exec_options o;
          o.stdin_fd = theirs.get();
          o.stdout_fd = theirs.get();
          o.stderr_fd = log_fd;
          if (with_pipe) o.fds = {{name, config_read.get()}};
          x.pid = FEFork{forkhelpers::safe_close_and_exec(o, program, args)};
        } else {
          std::vector<std::string> argv = {program};
          argv.insert(argv.end(), args.begin(), args.end());
          unixext::Fd log_copy;
          // The operations refer to descriptors by number. A log_fd of 1, say, would be replaced
          // by the second Dup2 before it could be copied to 2, hence the copy, which log_copy
          // holds until the fork is done.
          const std::vector<fd_operation> ops = {spawn::Dup2{theirs.get(), 0}, spawn::Dup2{theirs.get(), 1},
                                                 spawn::Dup2{clear_of_streams(log_fd, log_copy), 2}};
          x.pid = StdFork{fork_and_exec(ops, keep, std::nullopt, argv)};
        }
        // The parent gives up the child's ends. If it kept them, a write to the pipe would not
        // fail after the child's death, and x.fd would not see end of file when the child exits.
        config_read.reset();
        theirs.reset();
        if (!with_pipe) return;
        // Owned by this scope so that it closes on return and on a throw alike. The child then
        // sees the end of its configuration, and the waiting disconnect below is not held up by a
        // child still reading.
        const unixext::Fd w = std::move(config_write);
        const std::string text = config_file(verify, extended, host, port, x.legacy);
        std::size_t written = 0;
        try {
          written = spawn::write_once(w.get(), text);
        } catch (const q4::Unix_error& e) {
          write_to_log(unix_error_text(e));
          throw Stunnel_initialisation_failed();
        }
        // The text goes out in a single write; a partly written configuration counts as a failed
        // start and is not continued.
        if (written < text.size()) throw Stunnel_initialisation_failed();
      },
      !extended);
  if (auto* failed = std::get_if<forkhelpers::Failed>(&result)) {
    write_to_log("stunnel abort: Log from stunnel: [" + failed->text + "]");
    // A child may already be running when a later step fails, so it is collected before the
    // exception goes on. If no child was started, this just closes the socket.
    disconnect(x, true, false);
    std::rethrow_exception(failed->exn);
  }
  if (extended) {
    write_to_log("stunnel start");
    // diagnose_failure later opens this as a file, so it needs a connection made with
    // extended_diagnosis.
    x.logfile = std::get<0>(result).text;
  }
  return x;
}

// The socket is closed first, since its end of file is what tells the child to finish; waiting
// with it open could block for good. With wait false and force false the child may still be
// running afterwards, and a further call can collect it.
void disconnect(t& x, bool wait, bool force) {
  x.fd.reset();
  if (x.legacy && !is_legacy_protocol_and_ciphersuites_allowed()) {
    log().info("Disconnecting %s", describe(x.pid).c_str());
  }
  if (auto* s = std::get_if<StdFork>(&x.pid)) {
    collect_std_fork(s->pid, wait, force);
  } else if (auto* f = std::get_if<FEFork>(&x.pid)) {
    collect_fe_fork(f->handle, wait, force);
  }
}

// Returns quietly when the line shows no verification failure. From "VERIFY ERROR: depth=0,
// error=expired, /CN=x" the exception carries "expired": from just past the six characters of
// "error=" up to the next comma, or to the end of the line without one.
void check_verify_error(const std::string& line) {
  if (line.find("VERIFY ERROR: ") != std::string::npos) {
    const auto at = line.find("error=");
    if (at == std::string::npos) throw Stunnel_verify_error("");
    const auto from = at + 6;
    const auto comma = line.find(',', from);
    throw Stunnel_verify_error(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
  }
  // The wording of current stunnel releases.
  static const std::string pre = "CERT: Pre-verification error: ";
  if (const auto at = line.find(pre); at != std::string::npos) throw Stunnel_verify_error(line.substr(at + pre.size()));
  if (line.find("CERT: Subject checks failed") != std::string::npos) throw Stunnel_verify_error("Subject checks failed");
}

// The exception carries the pattern, not the whole line, so callers can compare it with a fixed
// text.
void check_error(const std::string& pattern, const std::string& line) {
  if (line.find(pattern) != std::string::npos) throw Stunnel_error(pattern);
}

void diagnose_failure(const t& x) {
  log_fn hook;
  {
    std::lock_guard<std::mutex> g(state().lock);
    // Copied so that the hook runs without the lock; a hook that calls log_hook or set_log_hook
    // would otherwise deadlock.
    hook = state().log_hook;
  }
  unixext::file_lines_iter(
      [&](const std::string& line) {
        // The hook gets the line before the checks, so the line that raises the exception is
        // logged too. The first match ends the reading; a log without a match lets the function
        // return normally.
        hook(line);
        check_verify_error(line);
        for (const char* p : {"Connection refused", "No host resolved", "No route to host", "Invalid argument"}) {
          check_error(p, line);
        }
        // Current stunnel releases say "No remote host resolved".
        if (line.find("No remote host resolved") != std::string::npos) throw Stunnel_error("No host resolved");
      },
      x.logfile);
}

std::int64_t getpid(const stunnel::pid& p) {
  if (const auto* s = std::get_if<StdFork>(&p)) return s->pid;
  if (const auto* f = std::get_if<FEFork>(&p)) return forkhelpers::getpid(f->handle);
  failwith("No pid!");
}

void do_fd_operation(const fd_operation& op) {
  const char* call = "";
  // apply returns an errno value, 0 for success, and names the failing call through the pointer.
  if (const int err = spawn::apply(op, &call)) throw Unix_error(err, call, "");
}

pid_t fork_and_exec(const std::vector<fd_operation>& pre_exec, const std::optional<std::vector<int>>& keep,
                    const std::optional<std::vector<std::string>>& env, const std::vector<std::string>& args) {
  // args.front() below would be undefined on an empty vector. The first element serves both as the
  // program to run and as its argv[0].
  if (args.empty()) failwith("hd");
  spawn::Plan plan;
  plan.program = args.front();
  plan.argv = args;
  plan.env = env;
  plan.fd_operations = pre_exec;
  plan.keep = keep;
  plan.reset_niceness = true;
  plan.new_session = true;
  plan.failure_exit_code = 1;
  return spawn::start(plan);
}

// Connects and disconnects without end; an exception from either is the way out. Waiting in
// disconnect collects each child before the next one starts, so they do not pile up.
void test(const std::string& host, std::int64_t port) {
  Connect_options o;
  o.write_to_log = [](const std::string& s) {
    const std::string line = s + "\n";
    (void)::write(1, line.data(), line.size());
  };
  for (std::int64_t n = 1;; ++n) {
    t x = connect(host, port, o);
    disconnect(x, true, false);
    if (n % 100 == 0) {
      const std::string line = "Ran stunnel " + std::to_string(n) + " times\n";
      (void)::write(1, line.data(), line.size());
    }
  }
}

}  // namespace q4::stunnel
