// The descriptors a test leaves open in its own process.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/numbers.h"

namespace q4::test {

// Whether fd is the socket syslog(3) keeps connected to the system log: a
// Unix datagram socket whose peer is bound at /dev/log (or where it leads).
// The logger opens it on its first line while a receiver listens, so it is
// no descriptor a test leaves open.
inline bool is_system_log_socket(int fd) {
  int type = 0;
  socklen_t type_length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) return false;
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return false;
  const std::string path(peer.sun_path, ::strnlen(peer.sun_path, sizeof peer.sun_path));
  if (path == "/dev/log") return true;
  char target[PATH_MAX];
  return ::realpath("/dev/log", target) && path == target;
}

// The descriptors open in this process, the system log's socket not counted.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const auto fd = static_cast<int>(int_of_string(e->d_name));
    n += fd != own && !is_system_log_socket(fd);
  }
  ::closedir(d);
  return n;
}

}  // namespace q4::test
