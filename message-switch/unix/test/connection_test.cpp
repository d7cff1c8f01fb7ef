#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include "message-switch/testing/switch.h"
#include "testing/setting_guard.h"

namespace q4::test {
namespace {

struct Pair {
  std::shared_ptr<pu::Connection> a;
  int peer = -1;
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    a = std::make_shared<pu::Connection>(unixext::Fd(fds[0]));
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void send(const std::string& s) const { ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
};

TEST(UnixConnection, Reads) {
  Pair p;
  p.send("abc\r\ndef\nxyz");
  EXPECT_EQ(p.a->read_line(), "abc");
  EXPECT_EQ(p.a->read(2), "de");
  EXPECT_EQ(p.a->read_line(), "f");
  EXPECT_EQ(p.a->read(10), "xyz");
  p.send("0123");
  EXPECT_EQ(p.a->read(10), "0123");
  p.send("last");
  p.close_peer();
  EXPECT_EQ(p.a->read_line(), "last");
  EXPECT_EQ(p.a->read_line(), std::nullopt);
  EXPECT_EQ(p.a->read(4), "");
  EXPECT_EQ(p.a->read_exactly(1), std::nullopt);
}

// Input waiting before a request is seen, whether buffered or still on the socket.
TEST(UnixConnection, HoldsUnreadInput) {
  Pair p;
  EXPECT_FALSE(p.a->holds_unread_input());
  p.send("ab\nlate");
  EXPECT_TRUE(p.a->holds_unread_input());
  EXPECT_EQ(p.a->read_line(), "ab");
  EXPECT_TRUE(p.a->holds_unread_input());
  EXPECT_EQ(p.a->read(10), "late");
  EXPECT_FALSE(p.a->holds_unread_input());
}

TEST(UnixConnection, WriteToClosedPeerRaises) {
  Pair p;
  p.close_peer();
  EXPECT_THROW(p.a->write(std::string(1 << 20, 'x')), Unix_error);
}

// disconnect wakes the reader side at once but the descriptor's number stays
// taken until the last holder lets go, so it cannot be handed to a new socket
// while others still use the connection.
TEST(UnixConnection, DisconnectShutsDownAndTheLastHolderCloses) {
  Pair p;
  const int fd = p.a->fd();
  p.a->disconnect();
  p.a->disconnect();
  EXPECT_EQ(p.a->read_line(), std::nullopt);
  EXPECT_THROW(p.a->write("x"), Unix_error);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  p.a.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(UnixConnection, ConnectWaitsForTheSwitch) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  SettingGuard<double> fast(pu::retry_interval(), 0.05);
  auto conn = std::async(std::launch::async, [&] { return pu::connect(sock); });
  // No switch: several retry intervals pass without a connection.
  EXPECT_EQ(conn.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Child sw = start_switch(dir, sock);
  auto c = conn.get();
  EXPECT_TRUE(core::connection::rpc(*c, proto::in::Login{"x"}).has_value());
}

// A stop request ends the waiting at once.
TEST(UnixConnection, ConnectGivesUpWhenStopped) {
  TempDirectory dir;
  SettingGuard<double> slow(pu::retry_interval(), 600);
  std::stop_source stop;
  auto conn = std::async(std::launch::async, [&] { return pu::connect(dir.path("sock"), stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(conn.get(), nullptr);
}

// A peer that sends an endless line, or endless header fields, gets an
// unusable answer once the head passes its limit: its bytes are not read on
// without end.
TEST(UnixConnection, ResponseHeadsAreBounded) {
  struct Case {
    const char* name;
    std::string start, repeat, diagnostic;
  };
  for (const auto& c : {Case{"status line", "HTTP/1.1 200 ", "x", "Empty response\n"},
                        Case{"header fields", "HTTP/1.1 200 OK\r\n", "x-filler: 0123456789\r\n",
                             "Invalid response: 'Response head longer than 65536 bytes'\n"},
                        Case{"one header field", "HTTP/1.1 200 OK\r\nx-long: ", "x",
                             "Invalid response: 'Unexpected end of input in the header fields'\n"}}) {
    Pair p;
    std::atomic<std::size_t> sent{0};
    std::thread peer([&, fd = p.peer] {
      std::string block;
      while (block.size() < 65536) block += c.repeat;
      // The answer follows the request's head: input that came before the
      // request would be refused as such.
      for (std::string got; got.find("\r\n\r\n") == std::string::npos;) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // The head starts, then goes on for 64 MiB, then the peer stops sending.
      for (std::string_view out = c.start; sent < (64u << 20);) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
        out.remove_prefix(static_cast<std::size_t>(n));
        if (out.empty()) out = block;
      }
      ::shutdown(fd, SHUT_WR);
    });
    testing::internal::CaptureStderr();
    const auto r = core::connection::rpc(*p.a, proto::in::Login{"x"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostic) << c.name;
    EXPECT_EQ(r, (core::Rpc_result<std::string>(tl::unexpected(core::Message_switch{core::error::Failed_to_read_response{}}))))
        << c.name;
    EXPECT_LT(sent.load(), 32u << 20) << c.name;
    p.a->disconnect();
    peer.join();
  }
}

TEST(UnixConnection, OtherConnectFailuresRaise) {
  TempDirectory dir;
  std::ofstream(dir.path("plain")) << "x";
  EXPECT_THROW(pu::connect(dir.path("plain/sock")), Unix_error);  // ENOTDIR
}

TEST(QueueServer, ShutdownIsUnimplemented) {
  try {
    pu::server::shutdown();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Shutdown is unimplemented");
  }
}

}  // namespace
}  // namespace q4::test
