// Descriptors that deliver a fuzz input to the readers under test. Both
// helpers leave every byte of the input waiting before the reader starts, so
// what a reader sees never depends on timing.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace q4::fuzz {

// A memory file positioned at the start of `size` bytes of `data`; the
// caller closes it. Traps when the system refuses (nothing to fuzz then).
inline int memory_fd_of(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) __builtin_trap();
    at += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The most bytes socket_with preloads; the default socket buffer holds them.
inline constexpr std::size_t kMaxSocketInput = 128 * 1024;

// A connected stream socket pair: `reader` has the input waiting and meets
// the end of input after it; what is written on `reader` lands unread in
// `peer`'s queue. The caller closes both.
struct Socket_input {
  int reader = -1;
  int peer = -1;
};

// nullopt (nothing left open) when the input is longer than
// kMaxSocketInput or the socket buffer does not take all of it.
inline std::optional<Socket_input> socket_with(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxSocketInput) return std::nullopt;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  const Socket_input s{fds[0], fds[1]};
  ::fcntl(s.peer, F_SETFL, ::fcntl(s.peer, F_GETFL) | O_NONBLOCK);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::send(s.peer, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (at < size) {
    ::close(s.reader);
    ::close(s.peer);
    return std::nullopt;
  }
  ::shutdown(s.peer, SHUT_WR);
  return s;
}

}  // namespace q4::fuzz
