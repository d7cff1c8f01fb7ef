// The exchange is written by hand over the line-oriented I/O: the head is
// read line by line and the body by its framing, so nothing past the
// response is consumed: after an answer read whole, error answers included,
// the stream is at the next answer.
#include "message-switch/core/connection.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/numbers.h"
#include "base/strings.h"

namespace q4::message_switch_core::connection {

namespace {

using protocol::in::t;

struct Head {
  std::string version;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased
};

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The fault of a status line, or nullopt when it parses (status set).
std::optional<std::string> parse_status_line(const std::string& line, Head& head) {
  const auto sp = line.find(' ');
  const std::string version = line.substr(0, sp);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return "Malformed response version: " + version;
  const std::string rest = line.substr(sp + 1);
  const std::string code = rest.substr(0, rest.find(' '));
  const auto n = code.size() == 3 ? parse_int(code) : std::nullopt;
  if (!n || *n < 100) return "Malformed response status: " + code;
  head.version = version;
  head.status = static_cast<int>(*n);
  return std::nullopt;
}

std::optional<std::string> parse_fields(Http_io& io, Head& head, std::size_t used) {
  while (true) {
    auto line = io.read_line();
    if (!line) return std::string("Unexpected end of input in the header fields");
    used += line->size() + 2;
    if (used > max_head) return "Response head longer than " + std::to_string(max_head) + " bytes";
    if (line->empty()) return std::nullopt;
    const auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return "Malformed header field: " + *line;
    head.fields.emplace_back(lowercase_ascii(line->substr(0, colon)), trim(std::string_view(*line).substr(colon + 1)));
  }
}

// Hands n bytes to sink; false when the input ended first.
bool read_exactly(Http_io& io, std::size_t n, const Body_sink& sink) {
  while (n > 0) {
    const std::string piece = io.read(n);
    if (piece.empty()) return false;
    sink(piece);
    n -= piece.size();
  }
  return true;
}

constexpr const char kCutBody[] = "Unexpected end of input in the body";

// The fault of a chunked body, or nullopt once its last chunk is read.
std::optional<std::string> read_chunked(Http_io& io, const Body_sink& sink) {
  while (true) {
    const auto line = io.read_line();
    if (!line) return kCutBody;
    const std::string size_text = trim(line->substr(0, line->find(';')));
    const auto size = parse_int64("0x" + size_text);
    if (!size || *size < 0 || size_text.empty()) return "Malformed chunk size: " + size_text;
    if (*size == 0) {
      // The trailer fields, dropped, up to the blank line that ends the body.
      for (;;) {
        const auto trailer = io.read_line();
        if (!trailer) return kCutBody;
        if (trailer->empty()) return std::nullopt;
      }
    }
    if (!read_exactly(io, static_cast<std::size_t>(*size), sink)) return kCutBody;
    const auto end = io.read_line();
    if (!end) return kCutBody;
    if (!end->empty()) return std::string("Chunk data not followed by a line end");
  }
}

// How the head says the body ends.
struct Framing {
  enum Kind {
    to_end,  // neither chunks nor a length: at the end of the input
    sized,   // after `length` bytes
    chunks,  // after the last chunk and the trailer fields
  } kind = to_end;
  std::int64_t length = 0;
  // Set when the head's framing cannot be read: differing content lengths,
  // one that is not all ASCII digits, or a last transfer coding other than
  // chunked. The body's end is then unknown.
  std::optional<std::string> fault;
};

Framing framing(const Head& head) {
  Framing f;
  std::optional<std::string> codings;  // every transfer-encoding field, in order
  for (const auto& [k, v] : head.fields) {
    if (k == "transfer-encoding") codings = codings ? *codings + ", " + v : v;
  }
  if (codings) {
    const auto comma = codings->rfind(',');
    const std::string last = lowercase_ascii(trim(std::string_view(*codings).substr(comma == std::string::npos ? 0 : comma + 1)));
    if (last != "chunked") f.fault = "Unsupported transfer coding: " + *codings;
    f.kind = Framing::chunks;
    return f;
  }
  for (const auto& [k, v] : head.fields) {
    if (k != "content-length") continue;
    const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto n = digits ? parse_int64(v) : std::nullopt;
    if (!n) {
      f.fault = "Malformed content length: " + v;
      return f;
    }
    if (f.kind == Framing::sized && f.length != *n) {
      f.fault = "Differing content lengths: " + std::to_string(f.length) + ", " + v;
      return f;
    }
    f.kind = Framing::sized;
    f.length = *n;
  }
  return f;
}

// The fault of a body that ends before its framing says, or nullopt once it
// is read whole. The framing has no fault.
std::optional<std::string> read_body(Http_io& io, const Framing& f, const Body_sink& sink) {
  if (f.kind == Framing::chunks) return read_chunked(io, sink);
  if (f.kind == Framing::sized) {
    if (!read_exactly(io, static_cast<std::size_t>(f.length), sink)) return kCutBody;
    return std::nullopt;
  }
  for (std::string piece = io.read(4096); !piece.empty(); piece = io.read(4096)) sink(piece);
  return std::nullopt;
}

Message_switch unreadable(const std::string& fault) {
  report("Invalid response: '" + fault + "'");
  return Message_switch{error::Failed_to_read_response{}};
}

// Whether the head says that the peer closes the connection after this
// answer: "connection: close", or HTTP/1.0 without "connection: keep-alive".
bool closes(const Head& head) {
  bool close = false;
  bool keep_alive = false;
  for (const auto& [k, v] : head.fields) {
    if (k != "connection") continue;
    const std::string options = lowercase_ascii(v);
    for (std::size_t at = 0; at <= options.size();) {
      const std::size_t end = std::min(options.find(',', at), options.size());
      const std::string o = trim(std::string_view(options).substr(at, end - at));
      close = close || o == "close";
      keep_alive = keep_alive || o == "keep-alive";
      at = end + 1;
    }
  }
  return close || (head.version == "HTTP/1.0" && !keep_alive);
}

// An interim answer: the final answer to the same request follows it.
bool interim(const Head& head) { return head.status < 200; }

// Statuses whose answers have no body, whatever their head says.
bool bodiless(const Head& head) { return interim(head) || head.status == 204 || head.status == 304; }

// The most of an error answer's body that is kept: enough to tell the
// switch's "not logged in" answer, the rest is read and dropped.
constexpr std::size_t kKeptErrorBody = 64;

// The switch's answer to a command on a connection that has not logged in
// (white space around its text aside).
bool not_logged_in(const Head& head, std::string_view body) {
  const auto [status, text] = protocol::out::to_response(protocol::out::Not_logged_in{});
  constexpr std::string_view blank = " \t\r\n";
  body.remove_prefix(std::min(body.size(), body.find_first_not_of(blank)));
  body.remove_suffix(body.size() - std::min(body.size(), body.find_last_not_of(blank) + 1));
  return head.status == status && body == text;
}

// The error of a non-200 answer whose head is read: Unsuccessful_response
// once its body, if its status has one, is read (`after` keep, unless the
// answer says the connection is not logged in or is to close);
// Failed_to_read_response when the body is cut short or badly framed. An
// interim (1xx) answer leaves the final one on the stream: `after` stays
// retire.
Message_switch refused(Http_io& io, const Head& head, After& after) {
  report("Server sent: " + string_of_status(head.status));
  if (interim(head)) return Message_switch{error::Unsuccessful_response{}};
  std::string kept;
  if (!bodiless(head)) {
    const auto f = framing(head);
    if (f.fault) return unreadable(*f.fault);
    if (f.kind == Framing::to_end) return Message_switch{error::Unsuccessful_response{}};
    const auto fault = read_body(io, f, [&kept](std::string_view piece) {
      if (kept.size() <= kKeptErrorBody) kept += piece.substr(0, kKeptErrorBody + 1 - kept.size());
    });
    if (fault) return unreadable(*fault);
  }
  if (!not_logged_in(head, kept) && !closes(head)) after = After::keep;
  return Message_switch{error::Unsuccessful_response{}};
}

// Sends the command and reads the head of the answer; Ok when it is a 200,
// whose body is left on the stream. `after` is retire until an answer is
// read whole. A connection that holds input before the request is out of
// step: nothing is written on it.
Rpc_result<Head> exchange_head(Http_io& io, const t& command, After& after) {
  after = After::retire;
  if (io.holds_unread_input()) return tl::unexpected(unreadable("Unread input before the request"));
  io.write(request_bytes(command));
  const auto status_line = io.read_line();
  if (!status_line) {
    report("Empty response");
    return tl::unexpected(Message_switch{error::Failed_to_read_response{}});
  }
  Head head;
  auto fault = parse_status_line(*status_line, head);
  if (!fault) fault = parse_fields(io, head, status_line->size() + 2);
  if (fault) return tl::unexpected(unreadable(*fault));
  if (head.status != 200) return tl::unexpected(refused(io, head, after));
  return head;
}

// The body of a 200 answer to `sink`. A body read to the end of the input,
// or an answer after which the peer closes, leaves no stream to go on with.
Rpc_result<Unit> take_body(Http_io& io, const Head& head, const Framing& f, const Body_sink& sink, After& after) {
  if (f.fault) return tl::unexpected(unreadable(*f.fault));
  if (const auto fault = read_body(io, f, sink)) return tl::unexpected(unreadable(*fault));
  if (f.kind != Framing::to_end && !closes(head)) after = After::keep;
  return Unit{};
}

}  // namespace

std::string string_of_status(int code) {
  const char* reason = nullptr;
  switch (code) {
    case 100: reason = "Continue"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return reason ? std::to_string(code) + " " + reason : std::to_string(code);
}

std::string request_bytes(const t& command) {
  const auto req = protocol::in::to_request(command);
  const std::string body = req.body.value_or("");
  std::string out = protocol::string_of_method(req.method) + " " + protocol::in::request_target(req.path) + " HTTP/1.1\r\n";
  for (const auto& [k, v] : protocol::in::headers(body)) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Rpc_result<std::string> rpc(Http_io& io, const t& command, After* after) {
  After unused;
  After& a = after ? *after : unused;
  const auto head = exchange_head(io, command, a);
  if (!head) return tl::unexpected(head.error());
  const auto f = framing(*head);
  std::string buf;
  // Grown as the bytes arrive, from a small start whatever the announced length.
  buf.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(f.length, 128, 65536)));
  if (auto r = take_body(io, *head, f, [&buf](std::string_view piece) { buf += piece; }, a); !r) {
    return tl::unexpected(r.error());
  }
  return buf;
}

Rpc_result<Unit> rpc(Http_io& io, const t& command, const Body_sink& sink, After* after) {
  After unused;
  After& a = after ? *after : unused;
  const auto head = exchange_head(io, command, a);
  if (!head) return tl::unexpected(head.error());
  return take_body(io, *head, framing(*head), sink, a);
}

}  // namespace q4::message_switch_core::connection
