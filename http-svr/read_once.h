// One read(2) of at most n bytes, shared by the readers of this folder.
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

}  // namespace q4::http_svr
