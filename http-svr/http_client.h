// Http_client: one HTTP exchange on a connected descriptor. The request is
// written, the response's status line and header are read by one of two
// parsers, the status is checked, and the caller's continuation gets the
// response with the descriptor, the body still unread on it.
//
// The parsed response has `frame` false and no body; "content-length" and
// "task-id" fill their fields and every other header line is kept in
// `additional_headers` under its lower-cased name, last line first.
//
// The line-by-line parser never takes a byte past the header's last line
// end: on a socket it looks at the waiting bytes with MSG_PEEK and reads
// whole lines at once, elsewhere it reads one byte per read(2). Lines are at
// most kMaxLineLength bytes and a header at most kMaxHeaderLines lines. The one-buffer parser reads
// the header into 1024 bytes with read_http_response_header (a frame prefix
// or a length hint honoured). The descriptor belongs to the caller and is
// never closed. Error lines go to the logger "http".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/exn.h"
#include "http-svr/http_message.h"

namespace q4::http_client {

inline constexpr std::size_t kMaxLineLength = 1024;
inline constexpr std::size_t kMaxHeaderLines = 256;

// No response could be read, or its status is not one handled below.
class Http_request_rejected : public Exn {
 public:
  explicit Http_request_rejected(std::string text)
      : Exn("Http_client.Http_request_rejected", {ExnArg::text(std::move(text))}) {}
};

// The server answered "401", "403" or "500": (code, text).
class Http_error : public Exn {
 public:
  Http_error(std::string code, std::string text)
      : Exn("Http_client.Http_error", {ExnArg::text(std::move(code)), ExnArg::text(std::move(text))}) {}
  const std::string& code() const { return std::get<std::string>(args()[0].value); }
};

// The status line or header cannot be parsed.
class Parse_error : public Exn {
 public:
  explicit Parse_error(std::string text) : Exn("Http_client.Parse_error", {ExnArg::text(std::move(text))}) {}
};

// The peer closed in the middle of a header line; carries the partial line.
class Http_header_truncated : public Exn {
 public:
  explicit Http_header_truncated(std::string line)
      : Exn("Http_client.Http_header_truncated", {ExnArg::text(std::move(line))}) {}
};

// Declared for users of the unit; nothing here raises it.
class Empty_response_from_server : public Exn {
 public:
  Empty_response_from_server() : Exn("Http_client.Empty_response_from_server") {}
};

// The content length of the last "200" response that carried one (0 at
// first). Updated without ordering guarantees between threads.
std::int64_t last_content_length();

// Writes the request's wire form. Raises q4::Unix_error, and
// q4::Invalid_argument for a request that cannot be written safely.
void http_rpc_send_query(int fd, const http::request::t& request);

// One line without its newline (a carriage return before it is kept), read
// one byte at a time. End of file with nothing read gives ""; in the middle
// of a line it raises Http_header_truncated. A line longer than
// kMaxLineLength raises Parse_error.
std::string input_line_fd(int fd);

// The line-by-line parser. Raises Parse_error, Http_header_truncated,
// q4::Failure (a bad content length) and q4::Unix_error.
http::response::t response_of_fd_exn_slow(int fd);
// The one-buffer parser. Raises Parse_error, the header readers' failures,
// q4::Failure and q4::Unix_error.
http::response::t response_of_fd_exn(int fd);

// Either parser (the line-by-line one by default); q4::Unix_error passes
// through, every other failure of the project's exception types gives
// nullopt.
std::optional<http::response::t> response_of_fd(int fd, bool use_fast_parser = false);

// A "200" response, or Http_request_rejected(error) when none could be read,
// Http_error(code, error) for "401", "403" and "500", and
// Http_request_rejected("<code>: <error>") for any other code.
http::response::t http_rpc_recv_response(bool use_fast_parser, const std::string& error, int fd);

// http_rpc_recv_response with the error text made only when it is needed.
http::response::t http_rpc_recv_response(bool use_fast_parser, const http::request::t& request, int fd);

// Sends the request, reads a "200" response (failures carry the request's
// debug text, http::request::to_string) and gives f(response, fd).
template <class F>
auto rpc(int fd, const http::request::t& request, F&& f, bool use_fast_parser = false) {
  http_rpc_send_query(fd, request);
  http::response::t response = http_rpc_recv_response(use_fast_parser, request, fd);
  return std::forward<F>(f)(std::move(response), fd);
}

}  // namespace q4::http_client
