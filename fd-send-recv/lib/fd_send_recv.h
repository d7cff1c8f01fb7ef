// Passing an open descriptor, with some data, over a connected Unix-domain
// socket.
//
// At most 16,384 data bytes travel per message. Sends use MSG_NOSIGNAL;
// received descriptors are close-on-exec and owned by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/exn.h"

namespace q4::fd_send_recv {

// A failed sendmsg/recvmsg with the bare error number: Fd_send_recv.Unix_error(32).
class Unix_error : public Exn {
 public:
  explicit Unix_error(int err) : Exn("Fd_send_recv.Unix_error", {ExnArg::integer(err)}), err_(err) {}
  int err() const noexcept { return err_; }

 private:
  int err_;
};

enum class Msg_flag { msg_oob, msg_dontroute, msg_peek };

inline constexpr std::size_t kStagingLimit = 16384;

// Sends buf[off, off + min(count, 16,384)) as one message carrying `fd` as
// its single passed descriptor. Gives the number of data bytes sent. A range
// outside buf, or a count of 0, raises
// q4::Invalid_argument("Fd_send_recv.send_fd"); a failing sendmsg writes
// "sendmsg: <reason>" to standard error and raises Unix_error.
std::int64_t send_fd(int sock, std::string_view buf, std::size_t off, std::size_t count,
                     const std::vector<Msg_flag>& flags, int fd);
std::int64_t send_fd_substring(int sock, std::string_view buf, std::size_t off, std::size_t count,
                               const std::vector<Msg_flag>& flags, int fd);

struct Received {
  std::int64_t count;   // data bytes received (0: the peer closed)
  std::string address;  // the sender's socket path; "nothing" when no data came
  int fd;               // the passed descriptor, or -1 when the message had none
};

// Receives one message of at most min(count, 16,384) data bytes into
// buf[off]. A range outside buf, or a count of 0, raises
// q4::Invalid_argument("Fd_send_recv.recv_fd"); a failing recvmsg writes "recvmsg: <reason>" to
// standard error and raises Unix_error. A control part other than one
// descriptor-passing message, or one cut short, fails with
// q4::Failure("Failed to receive an fd!") and copies nothing out. Only the
// first passed descriptor is kept; any others are closed, and so is every
// one that came with a failure or with 0 data bytes.
Received recv_fd(int sock, std::span<char> buf, std::size_t off, std::size_t count,
                 const std::vector<Msg_flag>& flags);

inline int int_of_fd(int fd) noexcept { return fd; }
inline int fd_of_int(int fd) noexcept { return fd; }

// The raw entry points under their historical names.
inline std::int64_t stub_unix_send_fd(int sock, std::string_view buf, std::size_t off, std::size_t count,
                                      const std::vector<Msg_flag>& flags, int fd) {
  return send_fd(sock, buf, off, count, flags, fd);
}
inline Received stub_unix_recv_fd(int sock, std::span<char> buf, std::size_t off, std::size_t count,
                                  const std::vector<Msg_flag>& flags) {
  return recv_fd(sock, buf, off, count, flags);
}

}  // namespace q4::fd_send_recv
