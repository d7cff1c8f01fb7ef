// Http: the vocabulary of the HTTP layer shared by the message model
// (http_message.h), the client exchange (http_client.h) and URLs
// (http_url.h): header names, canned response headers, URL coding and query
// parsing, the authorisation and method values, and Accept media ranges.
//
// Everything here is pure except `output_http`, and may be called from any
// thread. The RPC value forms of these types are in http_rpc.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"

namespace q4::http {

// Registers the unit's logger ("http"). Call once at start-up.
void init();

using pairs = std::vector<std::pair<std::string, std::string>>;

// ---- Exceptions ----

// A request line, request target or message header that cannot be read.
class Http_parse_failure : public Exn {
 public:
  Http_parse_failure() : Exn("Http.Http_parse_failure") {}
};

// Text that cannot be URL-decoded; carries the whole text.
class Malformed_url : public Exn {
 public:
  explicit Malformed_url(std::string text) : Exn("Http.Malformed_url", {ExnArg::text(std::move(text))}) {}
};

// Declared for servers built on this unit; nothing here raises them.
class Unauthorised : public Exn {
 public:
  explicit Unauthorised(std::string realm) : Exn("Http.Unauthorised", {ExnArg::text(std::move(realm))}) {}
};
class Forbidden : public Exn {
 public:
  Forbidden() : Exn("Http.Forbidden") {}
};
class Method_not_implemented : public Exn {
 public:
  Method_not_implemented() : Exn("Http.Method_not_implemented") {}
};

// ---- Header names (all lower case) ----

namespace header_names {
inline constexpr std::string_view task_id = "task-id";
inline constexpr std::string_view subtask_of = "subtask-of";
inline constexpr std::string_view host = "host";
inline constexpr std::string_view user_agent = "user-agent";
inline constexpr std::string_view content_type = "content-type";
inline constexpr std::string_view content_length = "content-length";
inline constexpr std::string_view cookie = "cookie";
inline constexpr std::string_view transfer_encoding = "transfer-encoding";
inline constexpr std::string_view authorization = "authorization";
inline constexpr std::string_view connection = "connection";
inline constexpr std::string_view access_control_request_headers = "access-control-request-headers";
inline constexpr std::string_view cache_control = "cache-control";
inline constexpr std::string_view content_disposition = "content-disposition";
inline constexpr std::string_view accept = "accept";
// The header-length hint honoured by the header readers.
inline constexpr std::string_view hdr = "hdr";
}  // namespace header_names

// ---- Canned response headers ----
// Each gives the lines, without line ends, that a server sends; the header
// names are capitalised. A version holding white space, CR, LF or NUL, or a
// redirect URL holding CR, LF or NUL, raises q4::Invalid_argument("Http.<function
// name>: ... in version" or "... in url"), as the response writer does.

using lines = std::vector<std::string>;
lines http_200_ok(std::string_view version = "1.1", bool keep_alive = true);
lines http_200_ok_with_content(std::int64_t length, std::string_view version = "1.1", bool keep_alive = true);
lines http_302_redirect(std::string_view url, std::string_view version = "1.1");
lines http_400_badrequest(std::string_view version = "1.1");
lines http_403_forbidden(std::string_view version = "1.1");
lines http_404_missing(std::string_view version = "1.1");
lines http_500_internal_server_error(std::string_view version = "1.0");
lines http_501_method_not_implemented(std::string_view version = "1.0");

// Writes every line followed by "\r\n", in one write sequence; no blank line
// is added (end a header with an empty last line). Write errors raise
// q4::Unix_error.
void output_http(int fd, const lines& ls);

// ---- URL coding and query strings ----

// Letters, digits and "_!$'()*,-." are kept, a space becomes "+", every
// other byte "%" and two lower-case hexadecimal digits.
std::string urlencode(std::string_view s);
// "+" becomes a space and "%" with two hexadecimal digits (either case) the
// byte; "%" followed by fewer than two characters is kept. Other escapes
// raise Malformed_url carrying the whole text.
std::string urldecode(std::string_view s);
// Pairs split at every "&" and then at the first "=" (a value may hold "="),
// both sides URL-decoded; a piece without "=" has an empty value, an empty
// piece gives ("", ""). Raises Malformed_url.
pairs parse_keyvalpairs(std::string_view s);
// (path, pairs) of a request target; the path is not decoded. Two or more
// "?" raise Http_parse_failure; bad escapes Malformed_url.
std::pair<std::string, pairs> parse_uri(std::string_view s);
// The pairs written as urlencode(key) "=" urlencode(value), joined by "&".
std::string encode_pairs(const pairs& ps);

std::vector<char> explode(std::string_view s);
std::string implode(const std::vector<char>& cs);

// ---- Authorisation ----

struct Basic {
  std::string user;
  std::string password;
  bool operator==(const Basic&) const = default;
};
struct UnknownAuth {
  std::string text;  // the header value as received
  bool operator==(const UnknownAuth&) const = default;
};
using authorization = std::variant<Basic, UnknownAuth>;

// "Basic " (this case, one space) and Base64 of "user:password", split at the
// first ":" (a password may hold ":"); anything else is UnknownAuth of the
// whole text. Undecodable Base64 raises the decoder's Invalid_argument.
authorization authorization_of_string(std::string_view s);
std::string string_of_authorization(const authorization& a);

// ---- Methods ----

struct Get {
  bool operator==(const Get&) const = default;
};
struct Post {
  bool operator==(const Post&) const = default;
};
struct Put {
  bool operator==(const Put&) const = default;
};
struct Connect {
  bool operator==(const Connect&) const = default;
};
struct Options {
  bool operator==(const Options&) const = default;
};
struct Unknown {
  std::string text;
  bool operator==(const Unknown&) const = default;
};
using method_t = std::variant<Get, Post, Put, Connect, Options, Unknown>;

// "GET", "POST", "PUT", "CONNECT", "OPTIONS", or an unknown method's own text.
std::string string_of_method_t(const method_t& m);
// Exactly one of the five names (case-sensitive), else Unknown of the text.
method_t method_t_of_string(std::string_view s);
// Whether `s` is an HTTP token (RFC 9110): one or more of the letters,
// digits and "!#$%&'*+-.^_`|~".
bool is_token(std::string_view s);

// ---- Accept media ranges ----

namespace accept {

// A parse failure; carries the text that could not be read.
class Parse_failure : public Exn {
 public:
  explicit Parse_failure(std::string text) : Exn("Http.Accept.Parse_failure", {ExnArg::text(std::move(text))}) {}
};

// One media range; an absent type stands for "*". A range with the type
// absent and the subtype present is never built.
struct t {
  std::optional<std::string> main_type;
  std::optional<std::string> sub_type;
  std::int64_t q = 1000;  // quality in thousandths
  bool operator==(const t&) const = default;
};

// "type/subtype" and ";"-separated parameters, nothing trimmed; "q" (the
// first one) gives the quality, truncated to thousandths. Raises
// Parse_failure, or q4::Failure("float_of_string") for a q that is no number.
t t_of_string(std::string_view s);
// The ranges between ","s.
std::vector<t> ts_of_string(std::string_view s);
// "type/subtype;q=0.500".
std::string string_of_t(const t& x);
bool matches(const std::pair<std::string, std::string>& content_type, const t& range);
// Negative when a goes first: higher q, then a wildcard type, then a
// wildcard subtype.
int compare(const t& a, const t& b);
// The best of the ranges that match, the earliest among equals.
std::optional<t> preferred_match(const std::pair<std::string, std::string>& content_type, const std::vector<t>& ranges);

}  // namespace accept

// ---- Lazy lists ----

// A list whose rest is produced on demand: empty, or an element and the
// function that produces the rest.
template <class T>
struct ll {
  std::optional<std::pair<T, std::function<ll<T>()>>> node;
};

// Applies f to each element; the rest is produced after f has handled the
// element before it.
template <class T, class F>
void ll_iter(F&& f, ll<T> l) {
  while (l.node) {
    f(l.node->first);
    ll<T> rest = l.node->second();
    l = std::move(rest);
  }
}

}  // namespace q4::http
