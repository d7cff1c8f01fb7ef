#include "brel-idl/lib/open_uri.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "backtrace/lib/backtrace.h"
#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::open_uri {
namespace {

void run_and_close(const socket_fn& f, int fd) {
  pervasiveext::finally([&] { handle_socket_fn(f, fd); }, [fd] { ::close(fd); });
}

}  // namespace

std::string without_userinfo(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::string(uri);
  const auto start = sep + 3;
  auto end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  const auto at = uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(uri.substr(start + at + 1));
}

endpoint endpoint_of_uri(std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed || !parsed->has_scheme()) failwith("Failed to parse URI: " + without_userinfo(uri));
  const auto& u = *parsed;
  const std::string scheme(u.scheme());
  if (scheme == "file") {
    std::string path = u.path();
    if (u.has_query()) path += "?" + std::string(u.query());
    return Unix_path{std::move(path)};
  }
  if (scheme == "http") {
    if (!u.has_authority() || u.host().empty())
      failwith("Failed to parse host and port from URI: " + without_userinfo(uri));
    int port = 80;
    if (u.has_port()) {
      if (u.port().empty() || u.port_number() == 0)
        failwith("Failed to parse host and port from URI: " + without_userinfo(uri));
      port = u.port_number();
    }
    return Tcp{u.host(), port};
  }
  failwith("Unsupported URI scheme: " + scheme);
}

void handle_socket_fn(const socket_fn& f, int fd) {
  try {
    f(fd);
  } catch (...) {
    backtrace::is_important(std::current_exception());
    throw;
  }
}

void open_tcp_fn(const socket_fn& f, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) throw Not_found();
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  unixext::Fd fd(check_syscall("socket", "", [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  run_and_close(f, unixext::connect_or_close(std::move(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr)
                       .release());
}

void with_open_uri_fn(std::string_view uri, const socket_fn& f) {
  const endpoint e = endpoint_of_uri(uri);
  if (const auto* t = std::get_if<Tcp>(&e)) return open_tcp_fn(f, t->host, t->port);
  run_and_close(f, unixext::open_connection_unix_fd(std::get<Unix_path>(e).path));
}

}  // namespace q4::open_uri
