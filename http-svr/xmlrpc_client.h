// Xmlrpc_client: one RPC call at a time from a client to a server over HTTP.
// A call builds the HTTP request that carries it, opens a connection of the
// transport's kind (a Unix-domain socket, TCP, or TLS through a local
// `stunnel` child, possibly taken from the tunnel cache), sends the request,
// reads the response and decodes it (xmlrpc_client_protocol.h).
//
// Every call is a fresh exchange on a connection opened for it and released
// after it; only a cached tunnel outlives a call: it goes back to the cache
// (stunnel/stunnel_cache.h) and is used again once a liveness probe has
// proved that it still reaches a working server.
//
// Calls may run in many threads at once, each on its own connection. Shared
// state: the settings and hooks below (each under its own lock) and the
// tunnel counter (atomic). Logs go to the loggers "xmlrpc_client", "mscgen"
// and "stunnel".
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/exn.h"
#include "base/setting.h"
#include "http-svr/http_client.h"
#include "http-svr/http_message.h"
#include "http-svr/http_url.h"
#include "stunnel/stunnel.h"

namespace q4::xmlrpc_client {

// Creates the module's loggers. Call once at start-up.
void init();

inline constexpr std::string_view user_agent = "dru-api-libs/1.0";

// ---- Exceptions ----

// The peer reset the connection: Xmlrpc_client.Connection_reset.
class Connection_reset : public Exn {
 public:
  Connection_reset() : Exn("Xmlrpc_client.Connection_reset") {}
};

// No working tunnel could be obtained: Xmlrpc_client.Stunnel_connection_failed.
class Stunnel_connection_failed : public Exn {
 public:
  Stunnel_connection_failed() : Exn("Xmlrpc_client.Stunnel_connection_failed") {}
};

// A response announced a negative content length:
// Xmlrpc_client.Invalid_content_length(length).
class Invalid_content_length : public Exn {
 public:
  explicit Invalid_content_length(std::int64_t length)
      : Exn("Xmlrpc_client.Invalid_content_length", {ExnArg::integer(length)}) {}
};

// A response body longer than max_response_length():
// Xmlrpc_client.Response_too_large(length, limit), the length being the
// announced one or, without one, the bytes read when the limit was passed.
// Nothing beyond the limit is read or allocated.
class Response_too_large : public Exn {
 public:
  Response_too_large(std::int64_t length, std::int64_t limit)
      : Exn("Xmlrpc_client.Response_too_large", {ExnArg::integer(length), ExnArg::integer(limit)}) {}
};

// An answer whose decoding would build more than its budget allows (see
// decoding_allowance()): Xmlrpc_client.Response_too_complex(bytes allowed,
// body length).
class Response_too_complex : public Exn {
 public:
  Response_too_complex(std::int64_t values, std::int64_t length)
      : Exn("Xmlrpc_client.Response_too_complex", {ExnArg::integer(values), ExnArg::integer(length)}) {}
};

// ---- Settings (tests shorten them) ----

// The pause after each failed fresh tunnel of get_reusable_stunnel: 10 s.
Setting<double>& reusable_retry_pause();
// The fresh tunnels get_reusable_stunnel tries: 10.
Setting<std::int64_t>& reusable_attempts();
// How long a liveness probe may take before its tunnel process gets SIGTERM:
// 30 s.
Setting<double>& watchdog_timeout();
// The longest response body a call reads: 256 MiB. The probe's answer is
// held to 8 KiB, or to this when it is shorter.
Setting<std::int64_t>& max_response_length();
// What decoding one answer may build beyond a share of its body. Decoding
// counts the bytes it builds as it builds them: each value's or node's place
// in its container, texts longer than a string holds in place, the slots of
// the readers' working lists at their highest and the copy held while one
// moves to a larger block; the full XML-RPC reader (fault answers, among
// others) also counts the signals it reads the document into, as they are
// made. A reading that is given up and read again (a comment or a carriage
// return the plain scanner does not take) is not counted. Past the budget
// decoding stops with Response_too_complex. For an answer of B bytes:
// - RPC values: 6 * B + this. An array element builds 80 bytes (its slot on
//   the reader's working stack and its place in the array, 40 each), a
//   struct member 144 (its value's slot, its name's slot and its place: 40,
//   32 and 72), and a text over 15 bytes its block besides. The densest
//   forms the project's writer makes take 15 bytes an element (the empty
//   string, "<value></value>"; a bare int64 such as "<value>7</value>" 16,
//   nil 21, an empty struct 32, a double 33, a boolean 35, an empty array
//   42) and 45 a member ("<member><name></name><value></value></member>"),
//   so every answer it makes builds at most 5.4 times its size; realistic
//   answers 2 to 5 times. Denser forms ("<value/>", 10 times) are refused
//   past the allowance. Reading an answer peaks within 8 * B + this + 8 MiB
//   (the body itself, the working stack's old block while it moves, and the
//   blocks the allocator keeps), whatever the answer.
// - XML trees: 17 * B + this. A tree node takes 88 bytes (its tag and two
//   lists), counted for its place among its parent's children and among the
//   nodes pending while its parent is open. The writer's densest element is
//   a string or bare int64 of one character ("<value>7</value>", 16 bytes):
//   two nodes, 264 bytes, 16.5 times its size; realistic answers build up to
//   15 times their size. Reading an answer peaks within 18 * B + this +
//   8 MiB.
// 32 MiB.
Setting<std::int64_t>& decoding_allowance();

// ---- Transports ----

namespace ssl_settings {
struct t {
  // Start the stunnel child through the fork/exec helper daemon.
  bool use_fork_exec_helper = true;
  // Take the tunnel from the cache and hand it back after the call.
  bool use_stunnel_cache = false;
  // Certificate verification; absent: the host-wide default
  // (stunnel::must_verify_cert).
  std::optional<bool> verify_cert;
  // The task the tunnel serves (passed to the process-id hooks).
  std::optional<std::string> task_id;
  bool operator==(const t&) const = default;
};
inline t make(t settings = {}) { return settings; }
// "{ use_fork_exec_helper = true; use_stunnel_cache = false; verify_cert =
// None; task_id = None }"; verify_cert "true", "false" or "None", task_id
// "Some <id>" or "None".
std::string to_string(const t& s);
}  // namespace ssl_settings

struct Unix {
  std::string path;
  bool operator==(const Unix&) const = default;
};
struct TCP {
  std::string host;  // name or address
  std::int64_t port = 0;
  bool operator==(const TCP&) const = default;
};
struct SSL {
  ssl_settings::t settings;
  std::string host;
  std::int64_t port = 0;
  bool operator==(const SSL&) const = default;
};
using transport = std::variant<Unix, TCP, SSL>;

// "Unix <path>", "TCP <host>:<port>", "SSL <host>:<port> <settings>".
std::string string_of_transport(const transport& t);

// file: Unix of the path; http: TCP (host, port or 80); https: SSL with
// default settings (host, port or 443). Credentials, path and query play no
// part.
transport transport_of_url(const http::url::t& url);

// ---- Request builders ----

struct xmlrpc_options {
  bool frame = false;
  std::string version = "1.1";
  bool keep_alive = true;
  std::optional<std::string> task_id;  // sent as the one header "task-id"
  http::pairs cookie;
  std::optional<std::int64_t> length;
  std::optional<http::authorization> auth;
  std::optional<std::string> subtask_of;
  http::pairs query;
  std::optional<std::string> body;
};
// A POST of path with the user agent above and nothing else set (no content
// type, host or accept). Raises what http::request::make raises.
http::request::t xmlrpc(std::string path, xmlrpc_options o = {});

struct connect_options {
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> subtask_of;
};
// A CONNECT of path, HTTP/1.0, keep-alive, with the cookies "session_id",
// "task_id" and "subtask_of" for the values given, in that order (the
// subtask also in `subtask_of`).
http::request::t connect(std::string path, connect_options o = {});

// ---- Hooks (empty at start; nothing in this system sets them) ----

namespace hooks {
using stunnel_pid_fn = std::function<void(const std::optional<std::string>& task_id, std::int64_t pid)>;
// Called when a tunnel starts serving a call, and when the call is over.
Setting<stunnel_pid_fn>& record_stunnel_pid();
Setting<stunnel_pid_fn>& forget_stunnel_pid();
// Consulted before fresh tunnels are retried; empty counts as true.
Setting<std::function<bool(const std::string& host)>>& destination_is_ok();
}  // namespace hooks

// The next tunnel id of the process: 1 for the first call.
std::int64_t get_new_stunnel_id();

// ---- Connections ----

namespace detail {
void with_transport(const transport& t, const std::function<void(int)>& f);

// f(), with q4::Unix_error(ECONNRESET) raised inside it turned into
// Connection_reset.
template <class F>
decltype(auto) reset_as_connection_reset(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Unix_error& e) {
    if (e.err() == ECONNRESET) throw Connection_reset();
    throw;
  }
}
}  // namespace detail

// Opens a connection of the transport's kind, gives f its descriptor, then
// releases the connection, also when f raises. A TCP or SSL port outside
// 0..65535 raises q4::Invalid_argument before anything is made.
// - Unix, TCP: the socket is closed (TCP_NODELAY is set first on TCP);
//   connection failures propagate unchanged (q4::Unix_error, q4::Failure for
//   an unresolvable host).
// - SSL: a fresh tunnel (extended diagnosis, a new tunnel id) that is
//   disconnected and its log removed afterwards, or with use_stunnel_cache
//   one from get_reusable_stunnel that goes back to the cache afterwards
//   (even when f failed). A failure to obtain the tunnel propagates; a
//   failure to release it is logged and dropped, never replacing f's result
//   or exception. When f raises Connection_reset on a fresh tunnel,
//   stunnel::diagnose_failure may replace it with the tunnel's own error.
//   The process-id hooks run around f.
// The descriptor belongs to this function: f must not close it or keep it.
template <class F>
auto with_transport(const transport& t, F&& f) -> std::invoke_result_t<F&, int> {
  using R = std::invoke_result_t<F&, int>;
  if constexpr (std::is_void_v<R>) {
    detail::with_transport(t, [&](int fd) { f(fd); });
  } else {
    std::optional<R> r;
    detail::with_transport(t, [&](int fd) { r.emplace(f(fd)); });
    return std::move(*r);
  }
}

// http_client::rpc (the line-by-line parser) of the request on fd, then
// f(response head, fd), the body still unread. ECONNRESET anywhere inside
// becomes Connection_reset; every other exception passes unchanged.
template <class F>
auto with_http(const http::request::t& request, F&& f, int fd) {
  return detail::reset_as_connection_reset([&] { return http_client::rpc(fd, request, std::forward<F>(f)); });
}

// ---- Tunnels ----

// A tunnel to host:port whose liveness probe passed: first from the cache
// (each cached tunnel that fails the probe is disconnected, in turn), else
// fresh ones (no extended diagnosis), up to reusable_attempts(), each failure
// followed by a pause of reusable_retry_pause(). Verification is
// stunnel::must_verify_cert(verify_cert). An endpoint that
// stunnel::check_endpoint refuses raises that refusal at once, before the
// cache is looked at. Raises Stunnel_connection_failed when every attempt
// failed, or at once when the destination hook says the host is offline;
// other failures of the cache and of the probe's start propagate. Every
// tunnel taken or made and not handed out is disconnected first.
stunnel::t get_reusable_stunnel(const std::string& host, std::int64_t port, std::optional<bool> verify_cert,
                                bool use_fork_exec_helper = true, const stunnel::log_fn& write_to_log = {});

// The liveness probe over fd: a "system.isAlive:<uuid>" call that the server
// answers with the fault MESSAGE_METHOD_UNKNOWN naming the method back, or a
// success carrying the UUID as the bare text of its value. Runs under a
// watchdog thread: past watchdog_timeout() the process `pid` gets SIGTERM
// (which ends the tunnel, and so the probe) and the result is false. Every
// failure of the probe gives false; only a failure to make the watchdog's
// pipe or thread, or to signal it, raises. A pid below 1 is never signalled.
bool check_reusable(int fd, std::int64_t pid);

// Returns when the destination hook is empty or answers true for the host;
// else logs and raises Stunnel_connection_failed.
void assert_dest_is_ok(const std::string& host);

// Runs f between the record and forget hooks (forget runs also when f
// raises).
void with_recorded_stunnelpid(const std::optional<std::string>& task_id, std::int64_t pid,
                              const std::function<void()>& f);

// The log hook given to stunnel::connect: the line, trimmed of ASCII white
// space, at debug level on the logger "stunnel".
void write_to_log(const std::string& line);

}  // namespace q4::xmlrpc_client
