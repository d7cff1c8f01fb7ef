#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/fdset.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stdext/lib/sarn-stdext-unix/relay.h"
#include "testing/failure.h"
#include "testing/interruptible.h"

namespace q4::unixext {
namespace {

std::pair<int, int> socket_pair() {
  int s[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  return {s[0], s[1]};
}

TEST(UnixextRingBuffer, WrapsAndDrops) {
  auto [a, b] = socket_pair();
  Ring_buffer r = Ring_buffer::empty(8);
  EXPECT_TRUE(r.should_read());
  EXPECT_FALSE(r.should_write());
  really_write_string(b, "abcdef");
  r.read(a);
  EXPECT_EQ(r.len, 6u);
  r.drop(4);
  really_write_string(b, "ghij");
  r.read(a);  // the free run ends at the end of storage: "gh"
  EXPECT_EQ(r.len, 4u);
  r.read(a);  // then wraps: "ij"
  EXPECT_EQ(r.len, 6u);
  r.write(b);  // the run up to the end of storage: "efgh"
  EXPECT_EQ(really_read_string(a, 4), "efgh");
  EXPECT_EQ(r.start, 0u);
  try {
    r.drop(3);
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "drop 3 > 2");
  }
  ::close(b);
  r.read(a);
  EXPECT_TRUE(r.read_closed);
  EXPECT_FALSE(r.end_of_reads());
  r.write(a);  // the peer is gone: the run is discarded, writing closed
  EXPECT_TRUE(r.end_of_writes());
  EXPECT_TRUE(r.end_of_reads());
  ::close(a);
}

// A connected pair of loopback TCP sockets.
std::pair<int, int> tcp_pair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(server, 0);
  ::close(listener);
  return {client, server};
}

// One side sends everything and half-closes; once that has arrived, the other
// side sends everything back. Over TCP the relay's socket towards the second
// sender is fully closed when that sender's FIN arrives, while its data still
// waits to be relayed.
TEST(UnixextProxy, RelaysBothWaysWithHalfClose) {
  struct Case {
    const char* name;
    std::pair<int, int> (*pair)();
  } cases[] = {{"unix", socket_pair}, {"tcp", tcp_pair}};
  const std::string there(2'000'000, 't');
  const std::string back(2'000'000, 'b');
  for (const auto& c : cases) {
    auto [left, relay_a] = c.pair();
    auto [relay_b, right] = c.pair();
    std::thread t([a = relay_a, b = relay_b] { proxy(a, b); });
    std::thread writer([&, l = left] {
      really_write_string(l, there);
      ::shutdown(l, SHUT_WR);
    });
    EXPECT_EQ(try_read_string(std::nullopt, right).size(), there.size()) << c.name;  // then end of file
    writer.join();
    writer = std::thread([&, r = right] {
      really_write_string(r, back);
      ::shutdown(r, SHUT_WR);
    });
    const std::string arrived = try_read_string(std::nullopt, left);  // the reverse direction still flows
    EXPECT_EQ(arrived.size(), back.size()) << c.name;
    EXPECT_TRUE(arrived == back) << c.name;
    writer.join();
    t.join();
    EXPECT_EQ(::fcntl(relay_a, F_GETFD), -1) << c.name;
    EXPECT_EQ(::fcntl(relay_b, F_GETFD), -1) << c.name;
    ::close(left);
    ::close(right);
  }
}

// A signal meant for something else, reaching the relay's thread while it
// waits, does not end the relay.
TEST(UnixextProxy, GoesOnAfterASignal) {
  auto [left, relay_a] = socket_pair();
  auto [relay_b, right] = socket_pair();
  test::Interruptible relay([a = relay_a, b = relay_b] { proxy(a, b); }, test::kPollCalls);
  Fd l(left), r(right);  // closed before the relay is joined, whatever happens
  ASSERT_TRUE(relay.wait_asleep());
  EXPECT_TRUE(relay.interrupt());
  std::string there, back;
  EXPECT_NO_THROW({
    really_write_string(left, "ping");
    there = try_read_string(4, right);
    really_write_string(right, "pong");
    back = try_read_string(4, left);
  });
  EXPECT_EQ(there, "ping");
  EXPECT_EQ(back, "pong");
  l.reset();
  r.reset();
  EXPECT_NO_THROW(relay.join());
}

TEST(UnixextRingBuffer, SizeZeroHoldsNothing) {
  auto [a, b] = socket_pair();
  Ring_buffer r = Ring_buffer::empty(0);
  EXPECT_FALSE(r.should_read());
  EXPECT_FALSE(r.should_write());
  really_write_string(b, "x");
  r.read(a);
  r.write(b);
  r.drop(0);
  EXPECT_EQ(r.len, 0u);
  EXPECT_FALSE(r.read_closed);
  EXPECT_FALSE(r.write_closed);
  EXPECT_THROW(r.drop(1), Failure);
  EXPECT_EQ(really_read_string(a, 1), "x");  // left where it was
  ::close(a);
  ::close(b);
}

TEST(UnixextFdset, Membership) {
  Fdset s = Fdset::of_list({3, 7});
  EXPECT_TRUE(s.is_set(7));
  EXPECT_FALSE(s.is_set(5));
  EXPECT_EQ(s.mark(), 7);
  EXPECT_TRUE(s.is_set_and_clear(7));
  EXPECT_FALSE(s.is_set(7));
  EXPECT_TRUE(s.is_set(3));
  EXPECT_FALSE(s.is_set_and_clear(7));
  EXPECT_EQ(s.mark(), 7);
  EXPECT_TRUE(Fdset::of_list({}).is_empty());
  EXPECT_EQ(Fdset::of_list({}).mark(), -1);
  EXPECT_FALSE(Fdset::of_list({3}).is_empty());
}

// Descriptors beyond the set's 1,024 bits would be written outside it.
TEST(UnixextFdset, RefusesDescriptorsOutsideTheSet) {
  Fdset s;
  for (int fd : {-1, FD_SETSIZE, 5000}) {
    EXPECT_THROW(s.set(fd), Invalid_argument) << fd;
    EXPECT_THROW(s.is_set(fd), Invalid_argument) << fd;
    EXPECT_THROW(s.clear(fd), Invalid_argument) << fd;
    EXPECT_THROW(s.is_set_and_clear(fd), Invalid_argument) << fd;
    EXPECT_THROW(Fdset::of_list({3, fd}), Invalid_argument) << fd;
  }
  EXPECT_TRUE(s.is_empty());
}

TEST(UnixextFdset, Select) {
  auto [a, b] = socket_pair();
  Fdset rs = Fdset::of_list({a});
  EXPECT_TRUE(Fdset::select_ro(rs, 0).is_empty());
  Fdset ws = Fdset::select_wo(Fdset::of_list({b}), 0);
  EXPECT_TRUE(ws.is_set(b));
  std::thread later([b = b] {
    ::usleep(50000);
    really_write_string(b, "x");
  });
  Fdset ready = Fdset::select_ro(rs, -1);  // waits
  later.join();
  EXPECT_TRUE(ready.is_set(a));
  EXPECT_TRUE(rs.is_set(a));  // argument unchanged
  auto all = Fdset::select(rs, Fdset::of_list({b}), Fdset(), 1.5);
  EXPECT_TRUE(all.read.is_set(a));
  EXPECT_TRUE(all.write.is_set(b));
  EXPECT_TRUE(all.except.is_empty());
  ::close(a);
  ::close(b);
  try {
    Fdset::select_ro(Fdset::of_list({a}), 0);  // a closed descriptor
    FAIL();
  } catch (const Unix_error& e) {
    EXPECT_EQ(e.err(), EBADF);
  }
}

// An infinite or huge timeout waits until a member is ready; one that is not
// a number is refused at once (it used to reach select as an undefined cast).
TEST(UnixextFdset, SelectTimesThatAreNotFinite) {
  for (const double timeout : {std::numeric_limits<double>::infinity(), 1e19, std::nan("")}) {
    auto [a, b] = socket_pair();
    const Fd fa(a), fb(b);
    std::string got;
    test::Interruptible waiter(
        [&, a = a] {
          got = test::outcome_text<Invalid_argument>(
              [&] { return Fdset::select_ro(Fdset::of_list({a}), timeout).is_set(a); },
              [](bool ready) { return ready ? std::string("ready") : std::string("timed out"); },
              [](const Invalid_argument& e) { return "refused: " + e.message(); });
        },
        {
#ifdef SYS_select
            SYS_select,
#endif
            SYS_pselect6});
    const bool waited = waiter.wait_asleep();
    really_write_string(b, "x");
    waiter.join();
    if (std::isnan(timeout)) {
      EXPECT_FALSE(waited);
      EXPECT_EQ(got, "refused: Unixext.select: time is not a number");
    } else {
      EXPECT_TRUE(waited) << timeout;
      EXPECT_EQ(got, "ready") << timeout;
    }
  }
}

}  // namespace
}  // namespace q4::unixext
