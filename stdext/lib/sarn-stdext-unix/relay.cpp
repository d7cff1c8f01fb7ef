#include "stdext/lib/sarn-stdext-unix/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::unixext {
namespace {

void set_nonblock(int fd, bool on) {
  int flags = check_syscall("fcntl", "", [&] { return ::fcntl(fd, F_GETFL); });
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  check_syscall("fcntl", "", [&] { return ::fcntl(fd, F_SETFL, flags); });
}

// A socket that is no longer connected (a TCP socket whose exchange of FINs
// has completed reports ENOTCONN) has nothing left to shut down.
void shutdown_or_raise(int fd, int how) {
  if (::shutdown(fd, how) != 0 && errno != ENOTCONN) throw q4::Unix_error(errno, "shutdown", "");
}

}  // namespace

Ring_buffer Ring_buffer::empty(std::size_t size) {
  Ring_buffer x;
  x.buffer.assign(size, '\0');
  return x;
}

void Ring_buffer::drop(std::size_t n) {
  if (n > len) failwith("drop " + std::to_string(n) + " > " + std::to_string(len));
  if (n == 0) return;
  start = (start + n) % buffer.size();
  len -= n;
}

void Ring_buffer::write(int fd) {
  if (buffer.empty()) return;
  std::size_t end = std::min(buffer.size(), start + len);
  std::size_t n = end - start;
  std::size_t written;
  try {
    written = write_once(fd, buffer.data() + start, n);
  } catch (...) {
    write_closed = true;
    written = n;
  }
  drop(written);
}

void Ring_buffer::read(int fd) {
  const std::size_t size = buffer.size();
  if (size == 0) return;
  std::size_t next = (start + len) % size;
  std::size_t n = std::min(size - next, size - len);
  const std::size_t r = read_once(fd, buffer.data() + next, n, On_eintr::raise);
  if (r == 0) read_closed = true;
  len += r;
}

void proxy(int a, int b) {
  Ring_buffer a_buf = Ring_buffer::empty(65536);  // from a, to b
  Ring_buffer b_buf = Ring_buffer::empty(65536);  // from b, to a
  set_nonblock(a, true);
  set_nonblock(b, true);
  try {
    for (;;) {
      std::vector<pollfd> fds;
      if (b_buf.should_write()) fds.push_back({a, POLLOUT, 0});
      if (a_buf.should_write()) fds.push_back({b, POLLOUT, 0});
      if (a_buf.should_read()) fds.push_back({a, POLLIN, 0});
      if (b_buf.should_read()) fds.push_back({b, POLLIN, 0});
      if (fds.empty()) throw End_of_file();
      // A signal meant for something else wakes the wait without ending the
      // relay: it waits again.
      check_syscall("select", "", [&] { return ::poll(fds.data(), fds.size(), -1); });
      // Writes first, then reads; a hang-up or error counts as ready so the
      // following call reports it.
      for (const auto& p : fds) {
        if (!(p.events & POLLOUT) || !p.revents) continue;
        if (p.fd == a) b_buf.write(a); else a_buf.write(b);
      }
      for (const auto& p : fds) {
        if (!(p.events & POLLIN) || !p.revents) continue;
        if (p.fd == a) a_buf.read(a); else b_buf.read(b);
      }
      if (a_buf.end_of_reads()) shutdown_or_raise(b, SHUT_WR);
      if (a_buf.end_of_writes()) shutdown_or_raise(b, SHUT_RD);
      if (b_buf.end_of_reads()) shutdown_or_raise(a, SHUT_WR);
      if (b_buf.end_of_writes()) shutdown_or_raise(a, SHUT_RD);
    }
  } catch (...) {
    for (int fd : {a, b}) {
      try {
        set_nonblock(fd, false);
      } catch (...) {
      }
    }
    ::close(a);
    ::close(b);
  }
}

}  // namespace q4::unixext
