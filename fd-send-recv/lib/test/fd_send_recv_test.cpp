#include "fd-send-recv/lib/fd_send_recv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace q4::fd_send_recv {
namespace {

struct Pair {
  int a = -1, b = -1;
  explicit Pair(int type = SOCK_STREAM) {
    int s[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, s), 0);
    a = s[0];
    b = s[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

bool same_file(int x, int y) {
  struct stat sx, sy;
  return ::fstat(x, &sx) == 0 && ::fstat(y, &sy) == 0 && sx.st_ino == sy.st_ino && sx.st_dev == sy.st_dev;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Number of descriptors open in the process.
int open_count() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += is_open(fd);
  return n;
}

// Sends `count` descriptors (all copies of `fd`) with `data` in one message.
void send_many(int sock, const std::string& data, int fd, int count) {
  std::vector<int> fds(count, fd);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
  ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(data.size()));
}

TEST(FdSendRecv, PassesDataAndDescriptor) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_EQ(send_fd(p.a, "0123456789", 0, 10, {}, pipe_fds[1]), 10);
  std::string buf(100, '.');
  Received r = recv_fd(p.b, buf, 5, 95, {});
  EXPECT_EQ(r.count, 10);
  EXPECT_EQ(r.address, "");
  ASSERT_GE(r.fd, 0);
  EXPECT_TRUE(same_file(r.fd, pipe_fds[1]));
  EXPECT_NE(::fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(buf.substr(0, 16), ".....0123456789.");
  for (int fd : {r.fd, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST(FdSendRecv, StagingLimitAndShortReceive) {
  Pair p(SOCK_SEQPACKET);
  std::string big(20000, 'x');
  EXPECT_EQ(send_fd(p.a, big, 0, big.size(), {}, 0), 16384);
  std::string buf(4, '\0');
  Received r = recv_fd(p.b, buf, 0, 4, {});
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(buf, "xxxx");
  ::close(r.fd);
}

TEST(FdSendRecv, PeerClosedAndMessageWithoutDescriptor) {
  Pair p;
  ASSERT_EQ(::send(p.a, "abc", 3, 0), 3);
  std::string buf(10, '\0');
  Received r = recv_fd(p.b, buf, 0, 10, {});
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.fd, -1);
  ::shutdown(p.a, SHUT_WR);
  r = recv_fd(p.b, buf, 0, 10, {});
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.address, "nothing");
  EXPECT_EQ(r.fd, -1);
}

// Offset and count outside the caller's buffer must be refused, not read or
// written past its end; so must a count of 0, which on a stream socket would
// send no descriptor while reporting success, or take the waiting one and
// close it.
TEST(FdSendRecv, RangesAndEmptyCountsAreRefused) {
  Pair p;
  ASSERT_EQ(::fcntl(p.b, F_SETFL, O_NONBLOCK), 0);  // a receive that is let through fails, not hangs
  std::string small(8, '\0');
  const std::pair<std::size_t, std::size_t> bad[] = {{9, 0}, {4, 5}, {0, 100}, {SIZE_MAX, 2}, {0, 0}, {8, 0}, {3, 0}};
  for (auto [off, count] : bad) {
    EXPECT_THROW(send_fd(p.a, small, off, count, {}, 0), Invalid_argument) << off << " " << count;
    EXPECT_THROW(recv_fd(p.b, small, off, count, {}), Invalid_argument) << off << " " << count;
  }
  ASSERT_EQ(send_fd(p.a, "x", 0, 1, {}, 0), 1);
  EXPECT_THROW(recv_fd(p.b, small, 0, 0, {}), Invalid_argument);
  Received r = recv_fd(p.b, small, 0, 8, {});  // the descriptor still waits
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.fd >= 0 && same_file(r.fd, 0));
  if (r.fd >= 0) ::close(r.fd);
}

// Extra descriptors in one message are closed, not leaked into the process.
TEST(FdSendRecv, ExtraDescriptorsAreClosed) {
  Pair p;
  int before = open_count();
  send_many(p.a, "hello", 0, 3);
  std::string buf(10, '\0');
  Received r = recv_fd(p.b, buf, 0, 10, {});
  EXPECT_EQ(r.count, 5);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(open_count(), before + 1);
  ::close(r.fd);
  // A message without data reads as the peer's close: what it passed is
  // closed too.
  Pair q(SOCK_SEQPACKET);
  send_many(q.a, "", 0, 2);
  r = recv_fd(q.b, buf, 0, 10, {});
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.address, "nothing");
  EXPECT_EQ(open_count(), before + 2);  // q's two ends
}

// More descriptors than the control space holds: the kernel cuts the control
// part short, which must be a failure with nothing leaked.
TEST(FdSendRecv, TruncatedControlIsAFailure) {
  Pair p;
  int before = open_count();
  send_many(p.a, "hello", 0, 250);
  std::string buf(10, '#');
  try {
    recv_fd(p.b, buf, 0, 10, {});
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Failed to receive an fd!");
  }
  EXPECT_EQ(buf, std::string(10, '#'));
  EXPECT_EQ(open_count(), before);
}

TEST(FdSendRecv, SystemErrors) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  ::close(s[1]);
  try {
    send_fd(s[0], "x", 0, 1, {}, 0);  // no SIGPIPE: the error comes back
    FAIL();
  } catch (const Unix_error& e) {
    EXPECT_EQ(e.err(), EPIPE);
    EXPECT_EQ(exn_text(e), "Fd_send_recv.Unix_error(32)");
  }
  ::close(s[0]);
  std::string buf(4, '\0');
  EXPECT_THROW(recv_fd(s[0], buf, 0, 4, {Msg_flag::msg_peek}), Unix_error);
}

}  // namespace
}  // namespace q4::fd_send_recv
