#include "http-svr/http_client.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/numbers.h"
#include "base/syscall.h"
#include "base/strings.h"
#include "http-svr/http_header_reader.h"
#include "http-svr/internal/http_check.h"
#include "http-svr/internal/http_log.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http_client {
namespace {

using http::response::t;

std::atomic<std::int64_t>& last_length_cell() {
  static std::atomic<std::int64_t> cell{0};
  return cell;
}

using http::detail::ascii_space;

std::string trim(std::string_view s) { return xstringext::string::strip(ascii_space, s); }

[[noreturn]] void bad_status_line(std::string_view line, std::string message) {
  http::logger().error("Failed to parse HTTP response status line [%s]", std::string(line).c_str());
  throw Parse_error(std::move(message));
}

// A header field: task-id and content-length fill their fields (a later one
// wins), every other one goes in front of the additional headers.
void add_header(t& r, std::string name, std::string value) {
  if (name == http::header_names::task_id)
    r.task = std::move(value);
  else if (name == http::header_names::content_length)
    r.content_length = int64_of_string(value);
  else
    r.additional_headers.insert(r.additional_headers.begin(), {std::move(name), std::move(value)});
}

// input_line_fd continuing a line of which `line` was already read.
std::string input_line_from(int fd, std::string line) {
  char c;
  for (;;) {
    if (unixext::read_once(fd, &c, 1) == 0) {
      if (line.empty()) return line;
      throw Http_header_truncated(std::move(line));
    }
    if (c == '\n') return line;
    if (line.size() == kMaxLineLength) throw Parse_error("Header line too long");
    line += c;
  }
}

// The lines of a response header, as input_line_fd reads them. On a socket
// the bytes waiting are looked at with MSG_PEEK and whole lines taken per
// read, never a byte past the first empty (or "\r") line after the status
// line; elsewhere one byte is read per read.
class Header_lines {
 public:
  explicit Header_lines(int fd) : fd_(fd) {}

  std::string next() {
    for (;;) {
      auto nl = taken_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ > kMaxLineLength) throw Parse_error("Header line too long");
        std::string line = taken_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return line;
      }
      if (taken_.size() - pos_ > kMaxLineLength) throw Parse_error("Header line too long");
      if (ended_ || !peekable_ || !take()) {
        std::string rest = taken_.substr(pos_);
        pos_ = taken_.size();
        if (ended_ || !peekable_) return input_line_from(fd_, std::move(rest));
        if (rest.empty()) return rest;  // end of file between lines
        throw Http_header_truncated(std::move(rest));
      }
    }
  }

 private:
  // Reads the waiting bytes that belong to the header; false at end of file
  // or when the descriptor is no socket.
  bool take() {
    char buf[4096];
    const ssize_t got = retry_eintr([&] { return ::recv(fd_, buf, sizeof buf, MSG_PEEK); });
    if (got < 0 && errno == ENOTSOCK) {
      peekable_ = false;
      return false;
    }
    if (got < 0) throw Unix_error(errno, "recv", "");
    if (got == 0) return false;
    const auto n = static_cast<std::size_t>(got);
    std::size_t start = 0;  // of the line being scanned
    while (!ended_) {
      const void* nl = std::memchr(buf + start, '\n', n - start);
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
      const std::size_t length = partial_ + (end - start);
      const bool blank = length == 0 || (length == 1 && (partial_ ? taken_.back() : buf[start]) == '\r');
      if (lines_++ > 0 && blank) ended_ = true;
      partial_ = 0;
      start = end + 1;
    }
    const std::size_t cut = ended_ ? start : n;
    if (!ended_) partial_ += n - start;
    for (std::size_t at = 0; at < cut;) {
      std::size_t n_read = unixext::read_once(fd_, buf + at, cut - at);
      if (n_read == 0) throw End_of_file();  // the peeked bytes went elsewhere
      at += n_read;
    }
    taken_.append(buf, cut);
    return true;
  }

  int fd_;
  bool peekable_ = true;
  bool ended_ = false;       // the blank line ending the header was taken
  std::size_t lines_ = 0;    // complete lines taken
  std::size_t partial_ = 0;  // bytes taken of the line not yet complete
  std::string taken_;        // bytes read from the descriptor
  std::size_t pos_ = 0;      // first byte of taken_ not yet handed out
};

}  // namespace

std::int64_t last_content_length() { return last_length_cell().load(std::memory_order_relaxed); }

void http_rpc_send_query(int fd, const http::request::t& request) {
  unixext::really_write_string(fd, http::request::to_wire_string(request));
}

std::string input_line_fd(int fd) { return input_line_from(fd, {}); }

t response_of_fd_exn_slow(int fd) {
  Header_lines lines(fd);
  std::string status = lines.next();
  auto fields = xstringext::string::split_f(ascii_space, status);
  if (!fields.empty() && fields[0] == "FRAME") fields.erase(fields.begin());
  if (fields.size() < 2) bad_status_line(status, "Expected initial header [" + status + "]");
  auto slash = fields[0].find('/');
  if (slash == std::string::npos || !std::string_view(fields[0]).substr(0, slash).ends_with("HTTP"))
    bad_status_line(status, "Failed to parse " + fields[0]);
  t r;
  r.version = fields[0].substr(slash + 1);
  r.code = fields[1];
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (i > 2) r.message += ' ';
    r.message += fields[i];
  }
  for (std::size_t count = 0;; ++count) {
    std::string line = lines.next();
    if (line.empty() || line == "\r") return r;
    if (count == kMaxHeaderLines) throw Parse_error("Too many header lines");
    auto pieces = xstringext::string::split(':', line);
    if (pieces.size() == 2)
      add_header(r, lowercase_ascii(pieces[0]), trim(pieces[1]));
    else
      add_header(r, "", "");
  }
}

t response_of_fd_exn(int fd) {
  std::array<char, 1024> buf;
  std::size_t n = http::read_http_response_header(buf, fd);
  auto lines = xstringext::string::split('\n', std::string_view(buf.data(), n));
  t r = http::response::unknown_error();
  bool status_seen = false;
  for (const auto& line : lines) {
    if (!status_seen) {
      status_seen = true;
      auto sp = line.find(' ');
      if (sp == std::string::npos) throw Parse_error("Failed to parse " + line);
      std::string word = line.substr(0, sp), rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 == std::string::npos) throw Parse_error("Failed to parse " + rest);
      auto slash = word.find('/');
      if (slash == std::string::npos || word.compare(0, slash, "HTTP") != 0)
        bad_status_line(line, "Failed to parse " + word);
      r.version = word.substr(slash + 1);
      r.code = rest.substr(0, sp2);
      r.message = rest.substr(sp2 + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    add_header(r, lowercase_ascii(std::string_view(line).substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
  }
  return r;
}

std::optional<t> response_of_fd(int fd, bool use_fast_parser) {
  try {
    return use_fast_parser ? response_of_fd_exn(fd) : response_of_fd_exn_slow(fd);
  } catch (const Unix_error&) {
    throw;
  } catch (const Exn&) {
    return std::nullopt;
  }
}

namespace {

template <class Error>
t checked(std::optional<t> r, const Error& error) {
  if (!r) throw Http_request_rejected(error());
  if (r->code == "200") {
    if (r->content_length) last_length_cell().store(*r->content_length, std::memory_order_relaxed);
    return std::move(*r);
  }
  if (r->code == "401" || r->code == "403" || r->code == "500") throw Http_error(r->code, error());
  throw Http_request_rejected(r->code + ": " + error());
}

}  // namespace

t http_rpc_recv_response(bool use_fast_parser, const std::string& error, int fd) {
  return checked(response_of_fd(fd, use_fast_parser), [&] { return error; });
}

t http_rpc_recv_response(bool use_fast_parser, const http::request::t& request, int fd) {
  return checked(response_of_fd(fd, use_fast_parser), [&] { return http::request::to_string(request); });
}

}  // namespace q4::http_client
