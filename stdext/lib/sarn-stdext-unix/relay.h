// The bidirectional relay of Unixext and the ring buffer it moves data through.
#pragma once

#include <cstddef>
#include <string>

namespace q4::unixext {

// A circular byte store of fixed size; one per relay direction. Not shared
// between threads. A store of size 0 never reads nor writes.
struct Ring_buffer {
  std::string buffer;  // storage of size S
  std::size_t len = 0;
  std::size_t start = 0;
  bool read_closed = false;   // end of file seen on the input side
  bool write_closed = false;  // writing to the output side failed

  static Ring_buffer empty(std::size_t size);
  // Drops n bytes from the front; Failure("drop %d > %d") when n > len.
  void drop(std::size_t n);
  bool should_read() const noexcept { return !read_closed && len + 1 < buffer.size(); }
  bool should_write() const noexcept { return !write_closed && len > 0; }
  bool end_of_reads() const noexcept { return read_closed && len == 0; }
  bool end_of_writes() const noexcept { return write_closed; }
  // One write of the run up to the end of storage; any failure marks
  // write_closed and discards the run. Nothing is written from a store of
  // size 0.
  void write(int fd);
  // One read into the free run; 0 bytes marks read_closed. Failures propagate.
  // Nothing is read into a store of size 0.
  void read(int fd);
};

// Relays bytes between a and b in both directions until neither direction
// can make progress, half-closing each side as its input ends. Both
// descriptors are owned by the relay once they are non-blocking and are
// closed before it returns; a failure to make them non-blocking raises
// q4::Unix_error and leaves them open. Any other failure ends the relay; a
// signal that interrupts its wait does not.
void proxy(int a, int b);

}  // namespace q4::unixext
