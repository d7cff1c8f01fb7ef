// The reads shared by the readers of this folder.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/exn.h"

namespace q4::http_svr {

// The count read, 0 at end of file. EINTR is retried; other failures raise
// q4::Unix_error(err, "read", "").
inline std::size_t read_once(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw Unix_error(errno, "read", "");
  }
}

// Fills buf[0, n) from fd. EINTR is retried; end of file first raises
// q4::End_of_file, other failures q4::Unix_error(err, "read", "").
inline void read_exactly(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const std::size_t got = read_once(fd, buf, n);
    if (got == 0) throw End_of_file();
    buf += got;
    n -= got;
  }
}

}  // namespace q4::http_svr
