// Http.Request and Http.Response: the HTTP/1.x message records, how they are
// built, printed for debugging, converted to and from RPC values and written
// to the wire. Reading a message header from a descriptor is in
// http_header_reader.h.
//
// Wire form: a start line and header lines, each ended by "\r\n", a blank
// line, then the body. A request's header names are lower case and written
// "name: value"; additional headers are written "name:value", in list
// order. When `frame` is set the header is preceded by "FRAME " and its
// length in 12 zero-padded digits. Writing a message with a body sets
// `content_length` to the body's length.
//
// Requests are checked when built (`make`) and again when written
// (`to_header_list`, `to_wire_string`): a method that is no token, a URI or
// version holding white space, CR, LF or NUL, a header value or authorisation
// text holding CR, LF or NUL, an additional header name that is no token, or
// a Basic user name holding ":" raises q4::Invalid_argument naming the field.
// Responses are checked when written: a version or code holding white space,
// CR, LF or NUL, a reason phrase, task or header value holding CR, LF or NUL,
// or an additional header name that is no token raises the same way.
//
// Values are immutable in use; everything may be called from any thread.
// The RPC value form of a request is in http_rpc.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http-svr/http.h"

namespace q4::http {

namespace request {

struct t {
  method_t m = Unknown{};
  std::string uri;    // path of the target, without the query
  pairs query;        // decoded, in order
  std::string version;  // without "HTTP/", e.g. "1.1"
  bool frame = false;
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> accept;  // unparsed
  std::optional<std::int64_t> content_length;
  std::optional<authorization> auth;
  pairs cookie;
  std::optional<std::string> task;        // header "task-id"
  std::optional<std::string> subtask_of;  // header "subtask-of"
  std::optional<std::string> content_type;
  std::optional<std::string> host;
  std::optional<std::string> user_agent;
  bool close = true;  // false: keep-alive
  pairs additional_headers;
  std::optional<std::string> body;
  bool operator==(const t&) const = default;
};

// The empty request: Unknown "" method, empty URI and version, close set,
// nothing else.
inline t blank() { return t{}; }

// The optional parameters of `make`, with their defaults.
struct options {
  bool frame = false;
  std::string version = "1.1";
  bool keep_alive = true;
  std::optional<std::string> accept;
  pairs cookie;
  std::optional<std::int64_t> length;
  std::optional<authorization> auth;
  std::optional<std::string> subtask_of;
  std::optional<std::string> body;
  pairs headers;
  std::optional<std::string> content_type;
  std::optional<std::string> host;
  pairs query;
};

// A request with `close` = !keep_alive, the user agent set, no transfer
// encoding and no task. Raises Invalid_argument (see the top of this file).
t make(method_t m, std::string uri, std::string user_agent, options o = {});

inline const std::string& get_version(const t& r) { return r.version; }

// "METHOD target HTTP/x.y" split at runs of ASCII white space into exactly
// three fields; the target is split into path and query; the version is what
// follows the first "/" of the third field. The result has close false and
// nothing else set. Raises Http_parse_failure (after the error line "Failed
// to parse: <line>" when the version has no "/") or Malformed_url.
t of_request_line(std::string_view line);

// One line for logs; shows cookie names but never their values, nor the
// authorisation, accept value, additional headers or body.
std::string to_string(const t& r);
std::vector<std::string> to_header_list(const t& r);
std::string to_wire_string(const t& r);

}  // namespace request

namespace response {

struct t {
  std::string version;  // without "HTTP/"
  bool frame = false;
  std::string code;     // three digits
  std::string message;  // reason phrase
  std::optional<std::int64_t> content_length;
  std::optional<std::string> task;
  pairs additional_headers;
  std::optional<std::string> body;
  bool operator==(const t&) const = default;
};

// The optional parameters of `make`, with their defaults.
struct options {
  bool frame = false;
  std::string version = "1.1";
  std::optional<std::int64_t> length;
  std::optional<std::string> task;
  pairs headers;
  std::optional<std::string> body;
};

t make(std::string code, std::string message, options o = {});

// 500 "Unknown error message", and 500 "internal error" with length 0.
t unknown_error();
t server_error();

std::string to_string(const t& r);
std::vector<std::string> to_header_list(const t& r);
std::string to_wire_string(const t& r);

}  // namespace response

}  // namespace q4::http
