// The service socket's request-head reader on arbitrary bytes (after a byte
// for the size of the channel's buffer and one for the limits): it gives a
// head, the end of input or a bad request, never anything else; a head
// takes exactly its bytes, up to a line feed, and those bytes alone read
// as the same head; and the size of the buffer changes nothing but which
// fault a bad request reports (the limit on the head may be met before a
// fault further on is seen). A head taken is never longer than max_head,
// request line included, whatever the buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "brel-idl/lib/http_exchange.h"
#include "brel-idl/lib/http_posix_io.h"
#include "fuzz/input_fds.h"

namespace {

namespace http = q4::brel_service::http;

struct Outcome {
  std::string text;   // the head, or which failure
  std::size_t taken;  // bytes taken from the input
};

Outcome read_head(const std::uint8_t* data, std::size_t size, std::size_t capacity, const http::Limits& limits) {
  const int fd = q4::fuzz::memory_fd_of(data, size);
  q4::http_posix_io::In_channel in(fd, capacity);
  const auto r = http::read_request_head(in, limits);
  const auto read = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
  const std::size_t taken = read - in.buffered().size();
  ::close(fd);
  if (const auto* h = std::get_if<http::Request_head>(&r)) {
    const std::string length = h->content_length ? std::to_string(*h->content_length) : "none";
    return {"head " + h->method + " " + h->target + " " + length, taken};
  }
  if (std::holds_alternative<http::End_of_input>(r)) return {"end", taken};
  return {"bad", taken};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = data[0] < 192 ? 1 + data[0] % 64 : 65536;
  http::Limits limits;
  if (data[1] & 1) limits.max_head = 16 + data[1] * 4u;
  if (data[1] & 2) limits.max_body = data[1];
  data += 2;
  size -= 2;

  const Outcome small = read_head(data, size, capacity, limits);
  const Outcome large = read_head(data, size, 65536, limits);
  if (small.text != large.text || small.taken > size) __builtin_trap();
  if (!small.text.starts_with("head ")) return 0;
  if (small.taken != large.taken || small.taken == 0 || small.taken > limits.max_head ||
      data[small.taken - 1] != '\n')
    __builtin_trap();
  if (read_head(data, small.taken, 65536, limits).text != small.text) __builtin_trap();
  return 0;
}
