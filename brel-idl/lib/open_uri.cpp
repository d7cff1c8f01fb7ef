#include "brel-idl/lib/open_uri.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "backtrace/lib/backtrace.h"
#include "base/exn.h"
#include "base/numbers.h"
#include "base/percent.h"
#include "base/shown_url.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::open_uri {
namespace {

void run_and_close(const socket_fn& f, int fd) {
  pervasiveext::finally([&] { handle_socket_fn(f, fd); }, [fd] { ::close(fd); });
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

bool valid_userinfo(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hex_digit(s[i + 1]) < 0 || hex_digit(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') {
      return false;
    }
  }
  return true;
}

bool valid_ipv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(s);
  in6_addr a;
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

tl::unexpected<Authority_error> fault(Authority_fault f, std::string_view text = {}) {
  return tl::unexpected(Authority_error{f, std::string(text)});
}

}  // namespace

tl::expected<Authority, Authority_error> parse_authority(std::string_view text) {
  Authority a;
  const auto at = text.find('@');
  if (at != std::string_view::npos) {
    if (text.find('@', at + 1) != std::string_view::npos) return fault(Authority_fault::more_than_one_at);
    if (!valid_userinfo(text.substr(0, at))) return fault(Authority_fault::userinfo);
    a.userinfo = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  a.host_and_port = std::string(text);
  std::optional<std::string_view> port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fault(Authority_fault::host, text);
    if (!valid_ipv6(text.substr(1, close - 1))) return fault(Authority_fault::host, text.substr(0, close + 1));
    a.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fault(Authority_fault::port, rest);
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    for (char c : host)
      if (!is_unreserved(c)) return fault(Authority_fault::host, host);
    a.host = std::string(host);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (port && !port->empty()) {
    bool digits = true;
    for (char c : *port) digits = digits && is_digit(c);
    const auto n = digits ? parse_int64(*port) : std::nullopt;
    if (!n || *n > 65535) return fault(Authority_fault::port, *port);
    a.port = *n;
  }
  return a;
}

std::optional<std::pair<std::size_t, std::size_t>> authority_span(std::string_view uri) {
  const auto scheme = url_scheme_colon(uri);
  if (!scheme) return std::nullopt;
  const std::size_t colon = *scheme;
  if (uri.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t start = colon + 3;
  const auto end = uri.find_first_of("/?#", start);
  return std::pair{start, (end == std::string_view::npos ? uri.size() : end) - start};
}

namespace {

// The URI read by the rule; nullopt for a text without scheme or against it.
std::optional<Uri> read(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_scheme()) return std::nullopt;
  const auto& u = *parsed;
  Uri out;
  out.scheme = std::string(u.scheme());
  if (const auto span = authority_span(text)) {
    const std::string_view written = text.substr(span->first, span->second);
    auto a = parse_authority(written);
    // The reference parser stops its authority at the first byte it cannot
    // take; where it stopped elsewhere the text is refused, not sent there.
    if (!a || !u.has_authority() || u.encoded_authority() != written) return std::nullopt;
    out.authority = std::move(*a);
  } else if (u.has_authority()) {
    return std::nullopt;
  }
  out.path = u.path();
  out.encoded_path = std::string(u.encoded_path());
  if (u.has_query()) {
    out.query = u.query();
    out.encoded_query = std::string(u.encoded_query());
  }
  return out;
}

// A refused text as its failure shows it. One that reads up to its query or
// fragment, where it holds a bad escape, is shown as a URL that reads, so
// that the text names the key whose value is at fault; unless an "@" follows,
// as a password's raw "?" or "#" would leave the rest of it there.
std::string shown_refused(std::string_view text) {
  const auto rest = text.find_first_of("?#");
  if (rest != std::string_view::npos && text.find('@', rest) == std::string_view::npos &&
      read(text.substr(0, rest))) {
    std::string shown = shown_url(text);
    if (shown.find(kBadEscapeMark) != std::string::npos) return shown;
  }
  return shown_refused_url(text);
}

}  // namespace

Uri parse(std::string_view text) {
  auto u = read(text);
  if (!u) failwith("Failed to parse URI: " + shown_refused(text));
  return std::move(*u);
}

endpoint endpoint_of_uri(std::string_view uri) {
  const Uri u = parse(uri);
  if (u.scheme == "file") {
    std::string path = u.path;
    if (u.query) path += "?" + *u.query;
    return Unix_path{std::move(path)};
  }
  if (u.scheme == "http") {
    // Without an authority, an "@" is in the path, where no rule says where
    // the user information ends.
    if (!u.authority) failwith("Failed to parse host and port from URI: " + shown_refused_url(uri));
    if (u.authority->host.empty() || u.authority->port == 0)
      failwith("Failed to parse host and port from URI: " + shown_url(uri));
    return Tcp{u.authority->host, static_cast<int>(u.authority->port.value_or(80))};
  }
  failwith("Unsupported URI scheme: " + u.scheme);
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

namespace {

// A connection to the socket at `path`, which holds its URI's query: a
// Unix_error that names the path shows it as failure texts show URLs.
int open_unix(const std::string& path) {
  try {
    return unixext::open_connection_unix_fd(path);
  } catch (const Unix_error& e) {
    if (e.arg().empty()) throw;
    throw Unix_error(e.err(), e.call(), shown_url(path));
  }
}

}  // namespace

void with_open_uri_fn(std::string_view uri, const socket_fn& f) {
  const endpoint e = endpoint_of_uri(uri);
  if (const auto* t = std::get_if<Tcp>(&e)) return open_tcp_fn(f, t->host, t->port);
  run_and_close(f, open_unix(std::get<Unix_path>(e).path));
}

}  // namespace q4::open_uri
