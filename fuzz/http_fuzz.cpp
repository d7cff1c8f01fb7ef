// The HTTP readers on arbitrary bytes read from a descriptor: they either
// give a message or raise the project's exceptions, and the header readers
// never take a byte past the header they report. The line-by-line parser
// reads a socket by peeking and anything else one byte at a time: both ways
// give the same response or the same failure, and take the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exn.h"
#include "fuzz/input_fds.h"
#include "fuzz/quiet_logs.h"
#include "http-svr/http_client.h"
#include "http-svr/http_header_reader.h"
#include "http-svr/http_message.h"

namespace {

std::size_t consumed(int fd) { return static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR)); }

#if defined(FUZZ_HTTP_RESPONSE_SOCKET)
// What the line-by-line parser made of the bytes on `fd`: the response's
// wire form or the text of the failure.
std::string slow_outcome(int fd) {
  try {
    return q4::http::response::to_wire_string(q4::http_client::response_of_fd_exn_slow(fd));
  } catch (const q4::Exn&) {
    return "raised " + q4::current_exn_text();
  }
}

// The bytes still waiting on a socket whose peer stopped writing.
std::size_t left_on(int fd) {
  std::size_t n = 0;
  char buf[4096];
  for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) n += static_cast<std::size_t>(got);
  return n;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  q4::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q4;
#if defined(FUZZ_HTTP_RESPONSE_SOCKET)
  auto sock = q4::fuzz::socket_with(data, size);
  if (!sock) return 0;
  const std::string peeked = slow_outcome(sock->reader);
  const std::size_t peeked_taken = size - left_on(sock->reader);
  ::close(sock->reader);
  ::close(sock->peer);
  const int file = q4::fuzz::memory_fd_of(data, size);
  const std::string bytewise = slow_outcome(file);
  const std::size_t bytewise_taken = consumed(file);
  ::close(file);
  if (peeked != bytewise) __builtin_trap();
  // A failure may stop the byte-wise reader in the middle of a line.
  if (!peeked.starts_with("raised ") && peeked_taken != bytewise_taken) __builtin_trap();
  return 0;
#else
  int fd = q4::fuzz::memory_fd_of(data, size);
  try {
#if defined(FUZZ_HTTP_RESPONSE_SLOW)
    http::response::t r = http_client::response_of_fd_exn_slow(fd);
    // The line-by-line parser stops right after a line end, or at the end.
    std::size_t n = consumed(fd);
    if (n != size && (n == 0 || data[n - 1] != '\n')) __builtin_trap();
    (void)http::response::to_wire_string(r);
#elif defined(FUZZ_HTTP_RESPONSE_FAST)
    (void)consumed;
    http::response::t r = http_client::response_of_fd_exn(fd);
    (void)http::response::to_string(r);
#elif defined(FUZZ_HTTP_REQUEST_READER)
    std::vector<char> buf(1024);
    auto [n, framed] = http::read_http_request_header(buf, fd);
    // A header shorter than the 18-byte prefetch leaves the rest of it taken.
    std::size_t taken = framed ? http::kFrameHeaderLength + n : std::max(n, http::kFrameHeaderLength);
    if (n > buf.size() || consumed(fd) != taken) __builtin_trap();
    std::string header(buf.data(), n);
    http::request::t r = http::request::of_request_line(header.substr(0, header.find('\n')));
    (void)http::request::to_wire_string(r);
#endif
  } catch (const Exn&) {
  }
  ::close(fd);
  return 0;
#endif
}
