// Buf_io: lines and exact byte counts read from a descriptor through a fixed
// 1024-byte buffer, with a time limit on every wait.
//
// Lines are read one byte per read(2), plus at most one more byte polled
// without waiting, so a line read never takes more than one byte past its
// newline from the descriptor. Exact counts take whatever the descriptor
// offers, up to the room left in the buffer. Once a reader has been used,
// bytes taken from the descriptor may sit in its buffer: keep reading through
// the same reader, or check `is_buffer_empty` before handing the descriptor
// to other code.
//
// Timeouts are seconds; a negative one (`wait_forever`), infinity and any
// beyond 1e9 seconds wait without limit; one that is not a number is refused
// with q4::Invalid_argument("Buf_io: time is not a number") before any wait.
// Each wait is bounded, not the whole call. Failures: Timeout when a wait
// expires, Eof when a blocking read reports end of file (bytes already read
// stay buffered and the reader stays usable), Line when 1024 bytes without a
// newline are buffered, q4::Unix_error for a failing poll or read (EINTR is
// retried). A reader is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "base/exn.h"

namespace q4::buf_io {

inline constexpr std::size_t kBufferSize = 1024;
inline constexpr double wait_forever = -1.0;

class Timeout : public Exn {
 public:
  Timeout() : Exn("Buf_io.Timeout") {}
};

class Eof : public Exn {
 public:
  Eof() : Exn("Buf_io.Eof") {}
};

class Line : public Exn {
 public:
  Line() : Exn("Buf_io.Line") {}
};

// The reader. It does not own `fd` and never closes it.
// Invariant: 0 <= cursor <= fill_mark <= kBufferSize; the bytes in
// [cursor, fill_mark) are buffered and not yet handed out.
struct t {
  int fd = -1;
  std::array<char, kBufferSize> buffer{};
  std::size_t cursor = 0;
  std::size_t fill_mark = 0;
};

t of_fd(int fd);
inline int fd_of(const t& ic) { return ic.fd; }
inline bool is_buffer_empty(const t& ic) { return ic.cursor == ic.fill_mark; }
// Raises Failure("Buf_io buffer not empty") when bytes are buffered.
void assert_buffer_empty(const t& ic);

// The next line without its newline (a carriage return before it is kept).
// A peer that closes right after the newline still gives the line; the end of
// file is reported by the next read.
std::string input_line(t& ic, double timeout = 60.0);
// Fills dest[off, off + len) exactly. A range outside dest raises
// q4::Invalid_argument("Buf_io.really_input").
void really_input(t& ic, std::span<char> dest, std::size_t off, std::size_t len, double timeout = 15.0);
// Exactly `len` bytes, read in chunks of at most 2048.
std::string really_input_buf(t& ic, std::size_t len, double timeout = 15.0);

// Building blocks.

// Moves the buffered bytes to the start of the buffer (empties it when the
// cursor is at the end).
void shift(t& ic);
// Index of the first newline in [cursor, fill_mark), or -1.
std::ptrdiff_t got_line(const t& ic);
bool is_full(const t& ic);
// One wait-and-read step: waits up to `timeout` for the descriptor, reads at
// most the room left (one byte unless `buffered`); when that read filled
// what was asked, polls once more and takes what is ready the same way.
void fill_buf(bool buffered, t& ic, double timeout);

}  // namespace q4::buf_io
