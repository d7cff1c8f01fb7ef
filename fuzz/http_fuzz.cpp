// The HTTP readers on arbitrary bytes read from a descriptor: they either
// give a message or raise the project's exceptions, and the header readers
// never take a byte past the header they report.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http-svr/http_client.h"
#include "http-svr/http_header_reader.h"
#include "http-svr/http_message.h"

namespace {

// A descriptor positioned at the start of `size` bytes of `data`.
int descriptor_of(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) __builtin_trap();
    at += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::size_t consumed(int fd) { return static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q4;
  int fd = descriptor_of(data, size);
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
}
