#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/setting_guard.h"
#include "testing/switch/switch.h"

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
  Child sw;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sw = start_switch(dir, sock);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = pu::connect(sock);
  later.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_TRUE(core::connection::rpc(*conn, proto::in::Login{"x"}).has_value());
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
