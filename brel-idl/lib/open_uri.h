// Open_uri: opens the connection a URI names, runs a function on the
// connected socket and closes the socket again, whatever the function does.
//
//   "file"  a Unix-domain stream socket connected to the URI's path (its
//           query, when present, stays part of the path)
//   "http"  TCP to the URI's host and port (80 when none); IPv4, the first
//           address the resolver lists
// Other schemes fail with Failure("Unsupported URI scheme: <scheme>"); a text
// without scheme, or whose authority breaks the rule below, with
// Failure("Failed to parse URI: <uri>"); an "http" URI without host with
// Failure("Failed to parse host and port from URI: <uri>"). These are raised
// before any socket is made; the URIs in their texts are shown as
// base/shown_url.h shows them: a URI that reads by shown_url, without user
// information or query and fragment values, and one refused by
// shown_refused_url, without anything up to its last "@" or after its first
// "?" or "#", unless its only fault is a bad escape in its query or fragment,
// when it is shown by shown_url, which names the key at fault. Resolver
// failures raise Not_found; socket and connect errors raise Unix_error after
// the socket is closed, a socket path named in one (too long, or holding a
// zero byte) shown by shown_url, as it holds the URI's query. Exceptions of the function pass through unchanged,
// marked important for the thread's backtraces.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"

namespace q4::open_uri {

// ---- URL authorities: the one rule of every URL reader of the code base ----
//
// The authority of "scheme://..." is the whole text between the "//" and the
// first of "/", "?" and "#" (or the end), so what follows it is empty or
// begins with one of them. It is [userinfo "@"] host [":" port]:
// - at most one "@"; the userinfo before it is unreserved characters,
//   sub-delimiters, ":" and percent escapes ("%" and two hexadecimal digits),
//   kept as written for the reader to decode;
// - the host is an IPv6 address in brackets, or letters, digits, "-", ".",
//   "_" and "~" (no escapes); it may be empty (the reader decides);
// - the port after the host's ":" is decimal digits only, at most 65535; a
//   ":" with nothing after it means no port, as does no ":".

struct Authority {
  std::optional<std::string> userinfo;  // as written, escapes kept
  std::string host;                     // without the brackets
  std::string host_and_port;            // as written after the "@"
  std::optional<std::int64_t> port;
  bool operator==(const Authority&) const = default;
};

enum class Authority_fault {
  more_than_one_at,
  userinfo,
  host,
  port,
};
struct Authority_error {
  Authority_fault fault;
  // The host or port text at fault (never the userinfo); empty otherwise.
  std::string text;
};

tl::expected<Authority, Authority_error> parse_authority(std::string_view authority);

// Where the authority of an absolute URI begins (just after its "//") and how
// long it is; nullopt when the text after the scheme's ":" does not begin
// with "//" (a scheme being letters, digits, "+", "-" and ".", after a letter).
std::optional<std::pair<std::size_t, std::size_t>> authority_span(std::string_view uri);

// A URI read by the rule above.
struct Uri {
  std::string scheme;
  std::optional<Authority> authority;
  std::string path;                   // percent-decoded
  std::optional<std::string> query;   // percent-decoded
  std::string encoded_path;           // as written
  std::optional<std::string> encoded_query;
};
// Raises Failure("Failed to parse URI: <uri>") for a text without scheme or
// against the rule.
Uri parse(std::string_view uri);

struct Unix_path {
  std::string path;
  bool operator==(const Unix_path&) const = default;
};
struct Tcp {
  std::string host;
  int port = 80;
  bool operator==(const Tcp&) const = default;
};
using endpoint = std::variant<Unix_path, Tcp>;

// Where a URI leads; raises the three failures above.
endpoint endpoint_of_uri(std::string_view uri);

// The descriptor is valid only during the call; the callee must not close it.
using socket_fn = std::function<void(int fd)>;

void with_open_uri_fn(std::string_view uri, const socket_fn& f);
void open_tcp_fn(const socket_fn& f, const std::string& host, int port);
void handle_socket_fn(const socket_fn& f, int fd);

namespace detail {
template <class F>
auto run_capturing(F&& f, const std::function<void(const socket_fn&)>& opener) {
  using R = std::invoke_result_t<F&, int>;
  if constexpr (std::is_void_v<R>) {
    opener([&](int fd) { f(fd); });
  } else {
    std::optional<R> out;
    opener([&](int fd) { out.emplace(f(fd)); });
    return std::move(*out);
  }
}
}  // namespace detail

// Gives f's result.
template <class F>
auto with_open_uri(std::string_view uri, F&& f) {
  return detail::run_capturing(f, [&](const socket_fn& g) { with_open_uri_fn(uri, g); });
}
template <class F>
auto open_tcp(F&& f, const std::string& host, int port) {
  return detail::run_capturing(f, [&](const socket_fn& g) { open_tcp_fn(g, host, port); });
}
template <class F>
auto handle_socket(F&& f, int fd) {
  return detail::run_capturing(f, [&](const socket_fn& g) { handle_socket_fn(g, fd); });
}

}  // namespace q4::open_uri
