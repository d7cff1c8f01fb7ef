// One exchange with the message switch: a command sent as an HTTP/1.1
// request over an open connection, the body of the answer returned.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/errors.h"

namespace q4::message_switch_core {

// The most bytes a response head (status line and header fields, with their
// line ends) may take; also the longest line `Http_io::read_line` gives.
inline constexpr std::size_t max_head = 64 * 1024;

// The I/O of one blocking connection (both directions of one stream).
// Implementations report failures of `read` and `write` by raising.
class Http_io {
 public:
  virtual ~Http_io() = default;
  // The next line without its terminator; nullopt at end of input, and when
  // no line end comes within max_head bytes (the stream is then unusable).
  virtual std::optional<std::string> read_line() = 0;
  // At most n bytes; empty at end of input.
  virtual std::string read(std::size_t n) = 0;
  // Puts every byte on the connection.
  virtual void write(std::string_view data) = 0;
  virtual void flush() = 0;
  // Whether input waits unread before a request is written (bytes left in a
  // buffer, or on the stream now): then the stream is out of step.
  virtual bool holds_unread_input() { return false; }
};

namespace connection {

// The request bytes of a command: request line, headers, blank line, body.
std::string request_bytes(const protocol::in::t& command);

// What an exchange leaves its connection fit for.
enum class After {
  // The answer was read whole, whatever its status, and its head does not
  // say that the peer closes the connection: the stream is in step and the
  // connection can carry the next exchange.
  keep,
  // The stream is out of step (no answer, an unreadable or cut one, an
  // error answer whose body has no length, an interim 1xx answer, a body
  // left unread after an exception) or ends (a body read to the end of the
  // input, "connection: close", HTTP/1.0 without "connection: keep-alive"),
  // or the switch answered that the connection is not logged in: its user
  // retires it.
  retire,
};

// Sends `command` on `io` and reads one response. Ok: the raw body of a 200
// answer, read whole as its framing says (chunks, a content length, or to the
// end of the input when it has neither). Error: Failed_to_read_response when
// the input ends before a status line ("Empty response" on stderr), when the
// status line or head cannot be parsed or is longer than max_head, or when
// a body is cut short or badly framed: the input ends before its announced
// length, its last chunk or the blank line after its trailer fields, a line of
// it is over max_head, a chunk size or the content length does not read (a
// content length is all ASCII digits; several must agree), a chunk's data is
// not followed by its line end, or the last transfer coding is not chunked
// ("Invalid response: '<reason>'"), and before anything is written when `io`
// holds unread input; Unsuccessful_response for any other
// status ("Server sent: <code> <reason>"), once its body, when it has a
// content length or chunks, is read and dropped (1xx, 204 and 304 answers
// have no body, whatever their head says). `after`, when given, says
// what the exchange left the connection fit for; it is set to retire before
// anything is written, so an exception leaves it so. Exceptions of `io` pass
// through. `io` is never closed; one exchange at a time per connection.
Rpc_result<std::string> rpc(Http_io& io, const protocol::in::t& command, After* after = nullptr);

// Receives the body of a 200 answer piece by piece, in order, as it is read.
using Body_sink = std::function<void(std::string_view piece)>;

// As `rpc`, but the body of a 200 answer goes to `sink` instead of being
// returned: a body cut short gives Failed_to_read_response after its first
// pieces went to `sink`. An exception of `sink` ends the exchange and passes
// through, the rest of the body left unread.
Rpc_result<Unit> rpc(Http_io& io, const protocol::in::t& command, const Body_sink& sink, After* after = nullptr);

// "404 Not Found" for 404; the bare code for a code without a standard phrase.
std::string string_of_status(int code);

}  // namespace connection

}  // namespace q4::message_switch_core
