#include "http-svr/buf_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::buf_io {
namespace {

using Clock = std::chrono::steady_clock;

// Waits longer than this (about 31 years, well within the clock's range
// from any point of its epoch) are waits without limit.
constexpr double kLongestWait = 1e9;

// Whether fd became readable within `timeout` seconds (negative, or beyond
// kLongestWait: no limit). A timeout that is not a number is refused, as by
// every wait in seconds of the system utilities.
bool wait_readable(int fd, double timeout) {
  unixext::wait_time(timeout, "Buf_io");
  const bool forever = !(timeout >= 0 && timeout <= kLongestWait);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(forever ? 0.0 : timeout));
  for (;;) {
    int ms = -1;
    if (!forever) {
      auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
      ms = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left), 2147483647.0));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw Unix_error(errno, "poll", "");
  }
}

std::size_t want_of(const t& ic, bool buffered) {
  std::size_t want = kBufferSize - ic.fill_mark;
  return buffered ? want : std::min<std::size_t>(want, 1);
}

}  // namespace

t of_fd(int fd) {
  t ic;
  ic.fd = fd;
  return ic;
}

void assert_buffer_empty(const t& ic) {
  if (!is_buffer_empty(ic)) throw Failure("Buf_io buffer not empty");
}

void shift(t& ic) {
  if (ic.cursor == kBufferSize) {
    ic.cursor = ic.fill_mark = 0;
    return;
  }
  std::memmove(ic.buffer.data(), ic.buffer.data() + ic.cursor, ic.fill_mark - ic.cursor);
  ic.fill_mark -= ic.cursor;
  ic.cursor = 0;
}

std::ptrdiff_t got_line(const t& ic) {
  const char* start = ic.buffer.data() + ic.cursor;
  const void* nl = std::memchr(start, '\n', ic.fill_mark - ic.cursor);
  return nl ? static_cast<const char*>(nl) - ic.buffer.data() : -1;
}

bool is_full(const t& ic) { return ic.cursor == 0 && ic.fill_mark == kBufferSize; }

void fill_buf(bool buffered, t& ic, double timeout) {
  if (ic.fill_mark == kBufferSize) shift(ic);
  std::size_t want = want_of(ic, buffered);
  if (!wait_readable(ic.fd, timeout)) throw Timeout();
  std::size_t got = want ? unixext::read_once(ic.fd, ic.buffer.data() + ic.fill_mark, want) : 0;
  ic.fill_mark += got;
  if (got == 0 && want > 0) throw Eof();
  if (got != want) return;
  shift(ic);
  want = want_of(ic, buffered);
  if (want == 0 || !wait_readable(ic.fd, 0)) return;
  // End of file seen by this poll is left for the next blocking read to
  // report, so that a line completed just before it is still handed out.
  ic.fill_mark += unixext::read_once(ic.fd, ic.buffer.data() + ic.fill_mark, want);
}

std::string input_line(t& ic, double timeout) {
  std::ptrdiff_t nl = got_line(ic);
  while (nl < 0 && !is_full(ic)) {
    fill_buf(false, ic, timeout);
    nl = got_line(ic);
  }
  if (nl < 0) throw Line();
  std::string line(ic.buffer.data() + ic.cursor, static_cast<std::size_t>(nl) - ic.cursor);
  ic.cursor = static_cast<std::size_t>(nl) + 1;
  return line;
}

void really_input(t& ic, std::span<char> dest, std::size_t off, std::size_t len, double timeout) {
  if (off > dest.size() || len > dest.size() - off) throw Invalid_argument("Buf_io.really_input");
  while (len > 0) {
    if (ic.fill_mark - ic.cursor < len && !is_full(ic)) fill_buf(true, ic, timeout);
    std::size_t n = std::min(ic.fill_mark - ic.cursor, len);
    std::memcpy(dest.data() + off, ic.buffer.data() + ic.cursor, n);
    ic.cursor += n;
    off += n;
    len -= n;
  }
}

std::string really_input_buf(t& ic, std::size_t len, double timeout) {
  std::string out;
  out.reserve(len);
  char chunk[2048];
  while (len > 0) {
    std::size_t n = std::min(len, sizeof chunk);
    really_input(ic, chunk, 0, n, timeout);
    out.append(chunk, n);
    len -= n;
  }
  return out;
}

}  // namespace q4::buf_io
