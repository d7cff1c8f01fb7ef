#include "http-svr/http_url.h"

#include <sys/socket.h>

#include <cstring>

#include "base/percent.h"
#include "base/shown_url.h"
#include "brel-idl/lib/open_uri.h"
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

[[noreturn]] void bad_credentials(std::string_view userinfo) {
  // Only the user name is shown, and only in front of a ":": the password
  // stays out of every message, and so does a user information without ":",
  // which is often a token.
  const auto colon = userinfo.find(':');
  failwith("Failed to parse authentication substring: " +
           (colon == std::string_view::npos ? std::string("<hidden>") : std::string(userinfo.substr(0, colon))));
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

Http http_of(std::string_view authority, bool ssl, bool hide_texts) {
  const auto a = open_uri::parse_authority(authority);
  const auto shown = [&](const std::string& text) { return hide_texts ? std::string("<hidden>") : text; };
  if (!a) {
    switch (a.error().fault) {
      case open_uri::Authority_fault::more_than_one_at:
        failwith("Failed to parse username password host and port: <hidden>@" +
                 std::string(authority.substr(authority.rfind('@') + 1)));
      case open_uri::Authority_fault::userinfo:
        bad_credentials(authority.substr(0, authority.find('@')));
      case open_uri::Authority_fault::host:
        failwith("Failed to parse host: " + shown(a.error().text));
      case open_uri::Authority_fault::port:
        failwith("Failed to parse port: " + shown(a.error().text));
    }
  }
  if (a->host.empty()) failwith("Failed to parse host: ");
  Http h;
  h.ssl = ssl;
  if (a->userinfo) h.auth = credentials(*a->userinfo);
  h.host = a->host;
  h.port = a->port;
  return h;
}

// parse_uri, whose Malformed_url shows the query without its values, as
// failure texts show URLs: the key whose value holds the bad escape is named
// instead. With `hide`, it shows nothing.
std::pair<std::string, pairs> parse_data(const std::string& text, bool hide) {
  try {
    return parse_uri(text);
  } catch (const Malformed_url&) {
    if (hide) throw Malformed_url(std::string(kHiddenMark));
    // Only a text with one "?" gets as far as decoding.
    throw Malformed_url(shown_query(std::string_view(text).substr(text.find('?') + 1), true));
  }
}

std::string data_text(const data& d) {
  return d.query_params.empty() ? d.uri : d.uri + "?" + encode_pairs(d.query_params);
}

}  // namespace

t of_string(std::string_view s) {
  auto pieces = xstringext::string::split('/', s);
  if (pieces.empty()) failwith("Failed to parse URL: " + std::string(s));
  const std::string& first = pieces[0];
  if ((first == "https:" || first == "http:") && pieces.size() >= 3 && pieces[1].empty()) {
    // The authority ends at the first of "/?#", as for every URL reader here.
    const auto [start, length] = *open_uri::authority_span(s);
    const std::string_view rest = s.substr(start + length);
    // A password holding a raw "/", "?" or "#" leaves part of it beyond the
    // authority: no host or port text is shown then.
    const bool hide_texts = rest.find('@') != std::string_view::npos;
    Http h = http_of(s.substr(start, length), first == "https:", hide_texts);
    auto [uri, query] = parse_data(rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest),
                                   hide_texts);
    return t{std::move(h), data{std::move(uri), std::move(query)}};
  }
  if (first == "file:") {
    auto [path, query] = parse_data(join_from(pieces, 1), false);
    return t{File{std::move(path)}, data{"/", std::move(query)}};
  }
  // A first piece holding "@" holds user information: a URL without its
  // scheme, or with the slashes after it missing or mistyped. So may one
  // that an "@" follows, since a password may hold a raw "/", unless what
  // it holds ends at its first ":", as a scheme does.
  const bool shown = first.find('@') == std::string::npos &&
                     (s.find('@') == std::string_view::npos || first.find(':') + 1 == first.size());
  failwith("Unknown scheme " + (shown ? shown_refused_url(first) : std::string(kHiddenMark)));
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
