#include "http-svr/http_client.h"

#include <array>
#include <atomic>

#include "base/numbers.h"
#include "base/strings.h"
#include "http-svr/http_header_reader.h"
#include "http-svr/http_log.h"
#include "http-svr/read_once.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http_client {
namespace {

using http::response::t;

std::atomic<std::int64_t>& last_length_cell() {
  static std::atomic<std::int64_t> cell{0};
  return cell;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

}  // namespace

std::int64_t last_content_length() { return last_length_cell().load(std::memory_order_relaxed); }

void http_rpc_send_query(int fd, const http::request::t& request) {
  unixext::really_write_string(fd, http::request::to_wire_string(request));
}

std::string input_line_fd(int fd) {
  std::string line;
  char c;
  for (;;) {
    if (http_svr::read_once(fd, &c, 1) == 0) {
      if (line.empty()) return line;
      throw Http_header_truncated(std::move(line));
    }
    if (c == '\n') return line;
    if (line.size() == kMaxLineLength) throw Parse_error("Header line too long");
    line += c;
  }
}

t response_of_fd_exn_slow(int fd) {
  std::string status = input_line_fd(fd);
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
    std::string line = input_line_fd(fd);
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

t http_rpc_recv_response(bool use_fast_parser, const std::string& error, int fd) {
  auto r = response_of_fd(fd, use_fast_parser);
  if (!r) throw Http_request_rejected(error);
  if (r->code == "200") {
    if (r->content_length) last_length_cell().store(*r->content_length, std::memory_order_relaxed);
    return std::move(*r);
  }
  if (r->code == "401" || r->code == "403" || r->code == "500") throw Http_error(r->code, error);
  throw Http_request_rejected(r->code + ": " + error);
}

}  // namespace q4::http_client
