// One HTTP/1.1 request head read from a buffered channel, and the fixed-length
// answers of the service socket. Parsing and printing are done by Boost.Beast,
// whose headers stay inside http_exchange.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brel-idl/lib/http_posix_io.h"

namespace q4::brel_service::http {

struct Limits {
  std::size_t max_head = 64 * 1024;         // request line, headers and the empty line
  std::uint64_t max_body = 16 * 1024 * 1024;  // announced Content-Length
};

struct Request_head {
  std::string method;
  std::string target;
  // Absent when the head has no Content-Length header.
  std::optional<std::uint64_t> content_length;
};
// The input ended before any byte of a request.
struct End_of_input {};
// The head did not parse or went over a limit (a Content-Length above
// max_body, negative or unreadable included).
struct Bad_request {
  std::string reason;
};

// Reads one head and consumes exactly its bytes, leaving any body in the
// channel. A head longer than max_head is refused ("header limit exceeded")
// however its bytes arrive, after at most max_head of its bytes are taken.
// Lets the channel's exceptions through (Unix_error, Timeout).
std::variant<Request_head, End_of_input, Bad_request> read_request_head(http_posix_io::In_channel& in,
                                                                         const Limits& limits);

// How long the reading of a body may wait for its bytes: no later than
// `deadline`, and no longer than `idle` for each read.
struct Body_pace {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::duration idle;
};

// True once at least one byte of the body is in the channel's buffer (read
// when none is there yet), false when the input ends first. Raises
// Unixext.Timeout when none comes within `pace`, and lets the channel's other
// exceptions through. The channel's deadline is `pace.deadline` on return.
bool await_body(http_posix_io::In_channel& in, const Body_pace& pace);

// Exactly `length` bytes of body, taken from `in` into a text whose memory is
// reserved for all of them, once, before the first is read: the text never
// moves or grows (its pages are touched only as bytes arrive). The caller
// must have room for `length` bytes (see Body_budget). nullopt when the input
// ends first. With `pace`, raises Unixext.Timeout when a read brings no byte
// within it, and leaves the channel's deadline at `pace->deadline`. Lets the
// channel's exceptions through.
std::optional<std::string> read_body(http_posix_io::In_channel& in, std::uint64_t length,
                                     const std::optional<Body_pace>& pace = std::nullopt);

// "HTTP/1.1 <status> <reason>" with the headers "user-agent" and
// "content-length", then the body.
std::string response_text(unsigned status, std::string_view user_agent, std::string_view body);
// Appends the text of response_text to `out`.
void append_response_text(std::string& out, unsigned status, std::string_view user_agent, std::string_view body);

}  // namespace q4::brel_service::http
