// Http.Url: the URLs that name an RPC destination: "http:" and "https:" with
// optional credentials, a host (an IPv6 literal in brackets allowed) and an
// optional port, and "file:" naming a Unix-domain socket.
//
// Credentials are percent-decoded when read and percent-encoded when written
// (user and password may hold any byte; the first ":" separates them). A
// password never appears in the text of an exception raised here; the text
// form of a URL holding one (`to_string`) must not be logged.
//
// Values are immutable; everything may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http-svr/http.h"

namespace q4::http::url {

struct Http {
  std::string host;
  std::optional<authorization> auth;
  std::optional<std::int64_t> port;
  bool ssl = false;  // "https:"
  bool operator==(const Http&) const = default;
};

struct File {
  std::string path;  // of the socket
  bool operator==(const File&) const = default;
};

using scheme = std::variant<Http, File>;

struct data {
  std::string uri;    // the path
  pairs query_params;  // decoded, in order
  bool operator==(const data&) const = default;
};

struct t {
  url::scheme scheme;
  url::data data;
  bool operator==(const t&) const = default;
};

// Raises q4::Failure: "Unknown scheme <first piece>" (the piece up to the
// first "/", anything after its first "?" or "#" shown as "<hidden>";
// "<hidden>" when it holds an "@", or an "@" follows it and it
// does not end at its first ":"), "Failed to parse
// authentication substring: <user>" (a bad escape or character in the
// credentials, or no ":" in them; "<hidden>" in place of a user information
// without ":", which may be a token), "Failed to parse username password
// host and port: <...>" (more than one "@"), "Failed to parse port: <text>"
// (a port that is no integer from 0 to 65535); and the failures of parse_uri
// for the path and query: Http_parse_failure, and Malformed_url carrying the
// query as failure texts show it (shown_query of base/shown_url.h: keys, and
// "<bad escape>" for the value at fault), or "<hidden>" when an "@" follows
// the authority.
t of_string(std::string_view s);

// "file:" path data, or "http[s]://" [user:password@] host [":" port] data,
// the data being the path and "?" with the encoded query when there is one.
std::string to_string(const t& u);

// The host enclosed in "[" "]" when it is an IPv6 address literal.
std::string maybe_wrap_IPv6_literal(const std::string& host);

inline const std::string& get_uri(const t& u) { return u.data.uri; }
inline t set_uri(t u, std::string uri) {
  u.data.uri = std::move(uri);
  return u;
}
inline const pairs& get_query_params(const t& u) { return u.data.query_params; }
// The path with its encoded query.
std::string get_query(const t& u);
// The credentials of an http URL; nullopt for a file URL.
std::optional<authorization> auth_of(const t& u);

}  // namespace q4::http::url
