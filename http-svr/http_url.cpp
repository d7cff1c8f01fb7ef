#include "http-svr/http_url.h"

#include <sys/socket.h>

#include <cstring>

#include "base/numbers.h"
#include "base/percent.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http::url {
namespace {

std::string join_from(const std::vector<std::string>& pieces, std::size_t first) {
  std::string out = "/";
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out += '/';
    out += pieces[i];
  }
  return out;
}

data data_of(const std::vector<std::string>& pieces, std::size_t first) {
  auto [uri, query] = parse_uri(join_from(pieces, first));
  return data{std::move(uri), std::move(query)};
}

[[noreturn]] void bad_credentials(std::string_view userinfo) {
  // Only the user name is shown: the password stays out of every message.
  failwith("Failed to parse authentication substring: " + std::string(userinfo.substr(0, userinfo.find(':'))));
}

// The unreserved characters and sub-delimiters of RFC 3986; ":" is escaped
// too, so that the first ":" written separates user and password.
bool kept_in_credentials(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr);
}

std::string percent_encode(std::string_view s) { return q4::percent_encode(s, kept_in_credentials, true, false); }

std::optional<authorization> credentials(const std::string& userinfo) {
  auto colon = userinfo.find(':');
  if (colon == std::string::npos) bad_credentials(userinfo);
  auto user = q4::percent_decode(std::string_view(userinfo).substr(0, colon), false, false);
  auto password = q4::percent_decode(std::string_view(userinfo).substr(colon + 1), false, false);
  if (!user || !password) bad_credentials(userinfo);
  return Basic{std::move(*user), std::move(*password)};
}

std::string host_of(std::string_view hp) {
  auto open = hp.find('[');
  if (open != std::string_view::npos) {
    auto close = hp.find(']', open);
    if (close != std::string_view::npos) return std::string(hp.substr(open + 1, close - open - 1));
  }
  return std::string(hp.substr(0, hp.find(':')));
}

std::string port_text(std::string_view hp) {
  auto close = hp.find(']');
  if (close != std::string_view::npos) {
    auto colon = hp.find(':', close);
    return std::string(hp.substr(colon != std::string_view::npos ? colon + 1 : close + 1));
  }
  auto colon = hp.find(':');
  return colon == std::string_view::npos ? "" : std::string(hp.substr(colon + 1));
}

Http http_of(const std::string& authority, bool ssl) {
  auto at = xstringext::string::split('@', authority);
  Http h;
  h.ssl = ssl;
  std::string hostport;
  if (at.size() == 1) {
    hostport = at[0];
  } else if (at.size() == 2) {
    h.auth = credentials(at[0]);
    hostport = at[1];
  } else {
    failwith("Failed to parse username password host and port: <hidden>@" + at.back());
  }
  h.host = host_of(hostport);
  std::string port = port_text(hostport);
  if (!port.empty()) {
    auto p = parse_int(port);
    if (!p || *p < 0 || *p > 65535) failwith("Failed to parse port: " + port);
    h.port = *p;
  }
  return h;
}

std::string data_text(const data& d) {
  return d.query_params.empty() ? d.uri : d.uri + "?" + encode_pairs(d.query_params);
}

}  // namespace

t of_string(std::string_view s) {
  auto pieces = xstringext::string::split('/', s);
  if (pieces.empty()) failwith("Failed to parse URL: " + std::string(s));
  const std::string& first = pieces[0];
  if ((first == "https:" || first == "http:") && pieces.size() >= 3 && pieces[1].empty())
    return t{http_of(pieces[2], first == "https:"), data_of(pieces, 3)};
  if (first == "file:") {
    auto [path, query] = parse_uri(join_from(pieces, 1));
    return t{File{std::move(path)}, data{"/", std::move(query)}};
  }
  failwith("Unknown scheme " + first);
}

std::string to_string(const t& u) {
  if (const auto* f = std::get_if<File>(&u.scheme)) return "file:" + f->path + data_text(u.data);
  const auto& h = std::get<Http>(u.scheme);
  std::string out = h.ssl ? "https://" : "http://";
  if (h.auth)
    if (const auto* b = std::get_if<Basic>(&*h.auth)) out += percent_encode(b->user) + ":" + percent_encode(b->password) + "@";
  out += maybe_wrap_IPv6_literal(h.host);
  if (h.port) out += ":" + std::to_string(*h.port);
  return out + data_text(u.data);
}

std::string maybe_wrap_IPv6_literal(const std::string& host) {
  return unixext::domain_of_addr(host) == AF_INET6 ? "[" + host + "]" : host;
}

std::string get_query(const t& u) { return data_text(u.data); }

std::optional<authorization> auth_of(const t& u) {
  if (const auto* h = std::get_if<Http>(&u.scheme)) return h->auth;
  return std::nullopt;
}

}  // namespace q4::http::url
