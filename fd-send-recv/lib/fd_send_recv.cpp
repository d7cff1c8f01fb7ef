/*
 * Moves one descriptor together with some bytes across a socket, using an SCM_RIGHTS control
 * message beside the data. Both directions first check the range, then cap the byte count at
 * kStagingLimit and translate the flags to a bit mask. Receiving lands in a local buffer, and
 * every descriptor that arrived is collected before the message is judged. Each way out can then
 * close what it does not hand over, and the caller's buffer is written only on success.
 */
#include "fd-send-recv/lib/fd_send_recv.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace q4::fd_send_recv {
namespace {

// Room for the control messages of one receive: enough passed descriptors
// that a sender of several still has all of them closed here rather than
// leaked or silently dropped.
constexpr std::size_t kMaxPassed = 64;

int flag_bits(const std::vector<Msg_flag>& flags) {
  int bits = 0;
  for (Msg_flag f : flags) {
    switch (f) {
      case Msg_flag::msg_oob: bits |= MSG_OOB; break;
      case Msg_flag::msg_dontroute: bits |= MSG_DONTROUTE; break;
      case Msg_flag::msg_peek: bits |= MSG_PEEK; break;
    }
  }
  return bits;
}

// A count of 0 is refused as well: on a stream socket a message without data
// carries no descriptor, so a send would pass nothing and report success, and
// a receive would take a waiting descriptor only to close it.
void check_range(const char* fn, std::size_t size, std::size_t off, std::size_t count) {
  // The order matters: once off <= size is known, size - off cannot wrap. Adding instead would let
  // off = SIZE_MAX with count 2 wrap to 1 and pass. With size 8 and off 4, a count of 5 exceeds
  // the 4 bytes left and throws.
  if (off > size || count > size - off || count == 0) throw Invalid_argument(std::string("Fd_send_recv.") + fn);
}

// Takes the error number by value because fprintf may overwrite errno before the throw.
[[noreturn]] void raise_errno(const char* call, int err) {
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(err));
  throw Unix_error(err);
}

// Every descriptor carried by SCM_RIGHTS messages of msg.
std::vector<int> passed_fds(msghdr& msg) {
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // A length below the bare header would make the subtraction below wrap to a huge count.
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  return fds;
}

}  // namespace

std::int64_t send_fd(int sock, std::string_view buf, std::size_t off, std::size_t count,
                     const std::vector<Msg_flag>& flags, int fd) {
  check_range("send_fd", buf.size(), off, count);
  // A count of 20000 sends 16384 bytes, so callers must look at the result to learn what is left.
  std::size_t n = std::min(count, kStagingLimit);
  iovec iov{const_cast<char*>(buf.data() + off), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves in the array.
  msg.msg_controllen = CMSG_LEN(sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent = ::sendmsg(sock, &msg, flag_bits(flags) | MSG_NOSIGNAL);
  if (sent < 0) raise_errno("sendmsg", errno);
  return sent;
}

std::int64_t send_fd_substring(int sock, std::string_view buf, std::size_t off, std::size_t count,
                               const std::vector<Msg_flag>& flags, int fd) {
  return send_fd(sock, buf, off, count, flags, fd);
}

Received recv_fd(int sock, std::span<char> buf, std::size_t off, std::size_t count,
                 const std::vector<Msg_flag>& flags) {
  check_range("recv_fd", buf.size(), off, count);
  const std::size_t want = std::min(count, kStagingLimit);
  char staging[kStagingLimit];
  iovec iov{staging, want};
  sockaddr_un from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(sock, &msg, flag_bits(flags) | MSG_CMSG_CLOEXEC);
  if (got < 0) raise_errno("recvmsg", errno);

  // Gathered before any check, since the kernel has already installed these descriptors in this
  // process and a throw would otherwise leak them.
  std::vector<int> fds = msg.msg_controllen > 0 ? passed_fds(msg) : std::vector<int>{};
  auto close_from = [&](std::size_t first) {
    for (std::size_t i = first; i < fds.size(); ++i) ::close(fds[i]);
  };
  int fd = -1;
  // Descriptors that fitted before the cut are open here and must be closed: of 250 sent, at most
  // those fitting in control arrive.
  if (msg.msg_flags & MSG_CTRUNC) {
    close_from(0);
    failwith("Failed to receive an fd!");
  }
  if (got > 0 && msg.msg_controllen > 0) {
    cmsghdr* first = CMSG_FIRSTHDR(&msg);
    if (!first || first->cmsg_level != SOL_SOCKET || first->cmsg_type != SCM_RIGHTS || fds.empty()) {
      close_from(0);
      failwith("Failed to receive an fd!");
    }
    fd = fds[0];
    close_from(1);
  } else {
    close_from(0);
  }

  std::memcpy(buf.data() + off, staging, std::min(static_cast<std::size_t>(got), want));
  std::string address = "nothing";
  if (got > 0) {
    std::size_t path_len = 0;
    // An unnamed sender yields no path bytes, so the address becomes empty rather than "nothing".
    // The strnlen bound matters because a full-length sun_path may lack a terminator.
    if (msg.msg_namelen > offsetof(sockaddr_un, sun_path)) {
      path_len = ::strnlen(from.sun_path, msg.msg_namelen - offsetof(sockaddr_un, sun_path));
    }
    address.assign(from.sun_path, path_len);
  }
  return {got, std::move(address), fd};
}

}  // namespace q4::fd_send_recv
