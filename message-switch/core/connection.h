// One exchange with the message switch: a command sent as an HTTP/1.1
// request over an open connection, the body of the answer returned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "message-switch/core/commands.h"
#include "message-switch/core/errors.h"

namespace q4::message_switch_core {

// The I/O of one blocking connection (both directions of one stream).
// Implementations report failures of `read` and `write` by raising.
class Http_io {
 public:
  virtual ~Http_io() = default;
  // The next line without its terminator; nullopt at end of input.
  virtual std::optional<std::string> read_line() = 0;
  // At most n bytes; empty at end of input.
  virtual std::string read(std::size_t n) = 0;
  // Puts every byte on the connection.
  virtual void write(std::string_view data) = 0;
  virtual void flush() = 0;
};

namespace connection {

// The request bytes of a command: request line, headers, blank line, body.
std::string request_bytes(const protocol::in::t& command);

// Sends `command` on `io` and reads one response. Ok: the raw body of a 200
// answer. Error: Failed_to_read_response when the input ends before a status
// line ("Empty response" on stderr) or the status line or head cannot be
// parsed ("Invalid response: '<reason>'"); Unsuccessful_response for any
// other status ("Server sent: <code> <reason>"), its body left unread.
// Exceptions of `io` pass through. `io` is never closed; one exchange at a
// time per connection.
Rpc_result<std::string> rpc(Http_io& io, const protocol::in::t& command);

// "404 Not Found" for 404; the bare code for a code without a standard phrase.
std::string string_of_status(int code);

}  // namespace connection

}  // namespace q4::message_switch_core
