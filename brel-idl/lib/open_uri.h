// Open_uri: opens the connection a URI names, runs a function on the
// connected socket and closes the socket again, whatever the function does.
//
//   "file"  a Unix-domain stream socket connected to the URI's path (its
//           query, when present, stays part of the path)
//   "http"  TCP to the URI's host and port (80 when none); IPv4, the first
//           address the resolver lists
// Other schemes fail with Failure("Unsupported URI scheme: <scheme>"); a text
// without scheme with Failure("Failed to parse URI: <uri>"); an "http" URI
// without host with Failure("Failed to parse host and port from URI: <uri>").
// These are raised before any socket is made; the URIs in their texts are
// shown without user information. Resolver failures raise Not_found; socket
// and connect errors raise Unix_error after the socket is closed. Exceptions
// of the function pass through unchanged, marked important for the thread's
// backtraces.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace q4::open_uri {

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

// The URI text with the user information of its authority removed
// ("http://u:p@h/x" gives "http://h/x"); other texts unchanged.
std::string without_userinfo(std::string_view uri);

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
