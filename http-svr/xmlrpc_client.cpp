/*
 * Carries one call over a Unix socket, a TCP connection or a TLS tunnel, and builds the requests,
 * settings, loggers and hooks such a call uses. The transport variant picks the route: plain
 * sockets are opened and closed around the callback, while a tunnel goes through with_ssl, which
 * nests the callback inside the process-id hooks and those inside the tunnel's release. That
 * nesting fixes the clean-up order: the forget hook runs first, then the tunnel goes back to the
 * cache or is disconnected. Settings, hooks, loggers and the tunnel counter are process-wide,
 * created on first use and shared by concurrent calls.
 */
#include "http-svr/xmlrpc_client.h"

#include <atomic>
#include <charconv>

#include "http-svr/internal/xmlrpc_client_log.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stunnel/stunnel_cache.h"

namespace q4::xmlrpc_client {

namespace detail {

// The reference is bound to a heap object that is never deleted, so code still running during
// process exit can log. Initialisation of a local static is thread-safe, so concurrent first calls
// make one logger.
const debug::Logger& client_log() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("xmlrpc_client"));  // outlives exit
  return l;
}
const debug::Logger& mscgen_log() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("mscgen"));  // outlives exit
  return l;
}
const debug::Logger& stunnel_log() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("stunnel"));  // outlives exit
  return l;
}

// Two decimals, independent of the locale: 1.5 gives "1.50". A value whose digits overflow the
// buffer, such as 1e300, gives "?" instead of raising.
std::string fixed2(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 2);
  // to_chars writes no terminating zero, so the string is built from the range up to end.
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace detail

using detail::bool_text;
using detail::client_log;

// Touching each accessor creates its logger now rather than at the first message; calling again
// changes nothing.
void init() {
  (void)detail::client_log();
  (void)detail::mscgen_log();
  (void)detail::stunnel_log();
}

// ---- Settings ----

Setting<double>& reusable_retry_pause() {
  static Setting<double>* s = new Setting<double>(10.0);  // outlives exit
  return *s;
}
Setting<std::int64_t>& reusable_attempts() {
  static Setting<std::int64_t>* s = new Setting<std::int64_t>(10);  // outlives exit
  return *s;
}
Setting<double>& watchdog_timeout() {
  static Setting<double>* s = new Setting<double>(30.0);  // outlives exit
  return *s;
}
Setting<std::int64_t>& max_response_length() {
  static Setting<std::int64_t>* s = new Setting<std::int64_t>(std::int64_t{256} << 20);  // outlives exit
  return *s;
}

Setting<std::int64_t>& decoding_allowance() {
  // 32 << 20 is 33554432 bytes. With this default, an RPC answer of 1 MiB may build 6 + 32 = 38
  // MiB.
  static Setting<std::int64_t>* s = new Setting<std::int64_t>(std::int64_t{32} << 20);  // outlives exit
  return *s;
}

// ---- Transports ----

std::string ssl_settings::to_string(const t& s) {
  return std::string("{ use_fork_exec_helper = ") + bool_text(s.use_fork_exec_helper) +
         "; use_stunnel_cache = " + bool_text(s.use_stunnel_cache) +
         "; verify_cert = " + (s.verify_cert ? bool_text(*s.verify_cert) : "None") +
         "; task_id = " + (s.task_id ? "Some " + *s.task_id : std::string("None")) + " }";
}

std::string string_of_transport(const transport& t) {
  if (const auto* u = std::get_if<Unix>(&t)) return "Unix " + u->path;
  if (const auto* c = std::get_if<TCP>(&t)) return "TCP " + c->host + ":" + std::to_string(c->port);
  const auto& s = std::get<SSL>(t);
  return "SSL " + s.host + ":" + std::to_string(s.port) + " " + ssl_settings::to_string(s.settings);
}

// A port in the URL wins over the scheme's default: https without one gives 443, with 8443 it
// gives 8443. The port's range is checked only when the transport is opened.
transport transport_of_url(const http::url::t& url) {
  if (const auto* f = std::get_if<http::url::File>(&url.scheme)) return Unix{f->path};
  const auto& h = std::get<http::url::Http>(url.scheme);
  if (h.ssl) return SSL{ssl_settings::make(), h.host, h.port.value_or(443)};
  return TCP{h.host, h.port.value_or(80)};
}

// ---- Request builders ----

http::request::t xmlrpc(std::string path, xmlrpc_options o) {
  http::pairs headers;
  if (o.task_id) headers.emplace_back(http::header_names::task_id, std::move(*o.task_id));
  return http::request::make(http::Post{}, std::move(path), std::string(user_agent),
                             {.frame = o.frame,
                              .version = std::move(o.version),
                              .keep_alive = o.keep_alive,
                              .cookie = std::move(o.cookie),
                              .length = o.length,
                              .auth = std::move(o.auth),
                              .subtask_of = std::move(o.subtask_of),
                              .body = std::move(o.body),
                              .headers = std::move(headers),
                              .query = std::move(o.query)});
}

http::request::t connect(std::string path, connect_options o) {
  http::pairs cookie;
  if (o.session_id) cookie.emplace_back("session_id", *o.session_id);
  if (o.task_id) cookie.emplace_back("task_id", *o.task_id);
  // Copied, not moved, because the same value is still needed for the request's own subtask_of
  // field below.
  if (o.subtask_of) cookie.emplace_back("subtask_of", *o.subtask_of);
  return http::request::make(http::Connect{}, std::move(path), std::string(user_agent),
                             {.version = "1.0", .keep_alive = true, .cookie = std::move(cookie),
                              .subtask_of = std::move(o.subtask_of)});
}

// ---- Hooks and the tunnel counter ----

Setting<hooks::stunnel_pid_fn>& hooks::record_stunnel_pid() {
  static auto* s = new Setting<stunnel_pid_fn>({});  // outlives exit
  return *s;
}
Setting<hooks::stunnel_pid_fn>& hooks::forget_stunnel_pid() {
  static auto* s = new Setting<stunnel_pid_fn>({});  // outlives exit
  return *s;
}
Setting<std::function<bool(const std::string&)>>& hooks::destination_is_ok() {
  static auto* s = new Setting<std::function<bool(const std::string&)>>({});  // outlives exit
  return *s;
}

std::int64_t get_new_stunnel_id() {
  static std::atomic<std::int64_t> counter{0};
  // fetch_add returns the value before the addition, so the first caller gets 0 + 1 = 1 and
  // concurrent callers get distinct ids.
  return counter.fetch_add(1) + 1;
}

void with_recorded_stunnelpid(const std::optional<std::string>& task_id, std::int64_t pid,
                              const std::function<void()>& f) {
  client_log().debug("with_recorded_stunnelpid task_opt=%s s_pid=%lld", task_id ? task_id->c_str() : "None",
                     static_cast<long long>(pid));
  // The hook is copied into a local, so replacing the setting meanwhile does not disturb this
  // call. If the hook raises, neither f nor the forget hook runs.
  if (auto record = hooks::record_stunnel_pid().get()) record(task_id, pid);
  pervasiveext::finally(f, [&] {
    // Read again here, after f: a hook installed while f ran is the one that gets called.
    if (auto forget = hooks::forget_stunnel_pid().get()) forget(task_id, pid);
  });
}

void write_to_log(const std::string& line) {
  static constexpr auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  // The line is passed as an argument to "%s", so percent signs in the tunnel's output are not
  // taken as format directives.
  detail::stunnel_log().debug("%s", xstringext::string::strip(white, line).c_str());
}

// ---- Connections ----

namespace {

// Narrows to int only after the range check, so a large value cannot wrap into a valid port: 65536
// raises, while 0 and 65535 pass.
int checked_port(std::int64_t port) {
  if (port < 0 || port > 65535) throw Invalid_argument("Xmlrpc_client: port " + std::to_string(port));
  return static_cast<int>(port);
}

// Hands the tunnel back to the cache, or removes its log and disconnects it.
// A failure here is logged and dropped: the call's own result or exception
// stands (the call may have been carried out, so a caller must not be led
// to repeat it).
void release(stunnel::t& x, bool cached, long long pid) noexcept {
  try {
    if (cached) {
      // The tunnel is moved away here; the message below therefore uses the pid passed in, not x.
      stunnel_cache::add(std::move(x));
      client_log().debug("stunnel pid: %lld (cached = %s) returned stunnel to cache", pid, bool_text(true));
    } else {
      unixext::unlink_safe(x.logfile);
      stunnel::disconnect(x);
    }
  } catch (...) {
    // Logging can itself raise, and an exception leaving a noexcept function would end the
    // process.
    try {
      client_log().warn("stunnel pid: %lld releasing the tunnel failed: %s", pid, current_exn_text().c_str());
    } catch (...) {
    }
  }
}

void with_ssl(const SSL& s, const std::function<void(int)>& f) {
  // Called for its check alone, so that a bad port raises before a tunnel is taken or started.
  checked_port(s.port);
  const bool cached = s.settings.use_stunnel_cache;
  // If this raises there is no tunnel to release: the clean-up is set up only once x exists.
  stunnel::t x = cached ? get_reusable_stunnel(s.host, s.port, s.settings.verify_cert,
                                               s.settings.use_fork_exec_helper, write_to_log)
                        : stunnel::connect(s.host, s.port,
                                           {.unique_id = get_new_stunnel_id(),
                                            .use_fork_exec_helper = s.settings.use_fork_exec_helper,
                                            .write_to_log = write_to_log,
                                            .verify_cert = s.settings.verify_cert,
                                            .extended_diagnosis = true});
  // Read while x is still whole, since the release may move it into the cache; the messages and
  // hooks share this number.
  const std::int64_t pid = stunnel::getpid(x.pid);
  const auto lpid = static_cast<long long>(pid);
  pervasiveext::finally(
      [&] {
        client_log().debug("stunnel pid: %lld (cached = %s) connected to %s:%lld", lpid, bool_text(cached),
                           s.host.c_str(), static_cast<long long>(s.port));
        with_recorded_stunnelpid(s.settings.task_id, pid, [&] {
          try {
            // The descriptor is only lent; x keeps it, so the release still has a complete tunnel
            // to cache or disconnect.
            f(x.fd.get());
          } catch (const Connection_reset&) {
            client_log().warn("stunnel pid: %lld caught %s", lpid, current_exn_text().c_str());
            // Must come before the release, which removes the tunnel's log file. It may raise the
            // tunnel's own error in place of the reset; if it returns, the reset is rethrown.
            if (!cached) stunnel::diagnose_failure(x);
            throw;
          } catch (...) {
            client_log().warn("stunnel pid: %lld caught %s", lpid, current_exn_text().c_str());
            throw;
          }
        });
      },
      [&] { release(x, cached, lpid); });
}

}  // namespace

void detail::with_transport(const transport& t, const std::function<void(int)>& f) {
  if (const auto* u = std::get_if<Unix>(&t)) {
    // The descriptor's owner lives in this scope, so the socket is closed after f returns and also
    // when it raises.
    const unixext::Fd s(unixext::open_connection_unix_fd(u->path));
    f(s.get());
  } else if (const auto* c = std::get_if<TCP>(&t)) {
    const unixext::Fd s(unixext::open_connection_fd(c->host, checked_port(c->port)));
    // Sends small writes at once instead of holding them until earlier data is acknowledged, which
    // would delay a short request.
    unixext::set_tcp_nodelay(s.get(), true);
    f(s.get());
  } else {
    with_ssl(std::get<SSL>(t), f);
  }
}

}  // namespace q4::xmlrpc_client
