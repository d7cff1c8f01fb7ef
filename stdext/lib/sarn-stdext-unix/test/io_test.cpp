/*
 * Tests the descriptor-level I/O helpers: exact and partial reads, writes to peers that have gone,
 * transfers with deadlines, chunked reading, TCP and Unix connections, and the owning Fd type.
 * Data runs through local socket pairs and pipes, so a test decides exactly what is available,
 * when input ends and when a buffer is full. Tests that need a blocked call run it on a second
 * thread and wait until that thread sleeps before letting it go on. Leaks are found by comparing
 * the lowest free descriptor number before and after.
 */
#include "stdext/lib/sarn-stdext-unix/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <vector>
#include <thread>

#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"
#include "testing/failure.h"
#include "testing/interruptible.h"
#include "testing/temp_dir.h"

namespace q4::unixext {
namespace {

// Two connected stream sockets, closed when the scope ends. Tests that need end of input shut down
// one side rather than close it, since the destructor closes both and the number might by then
// belong to another descriptor.
struct Pair {
  int a, b;
  Pair() {
    int s[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    a = s[0];
    b = s[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

TEST(UnixextIo, ReallyReadAndTryRead) {
  Pair p;
  char buf[10];
  // A count of 0 must return at once: nothing has been sent yet, so a real read would block.
  really_read(p.a, buf, 0, 0);
  really_write_string(p.b, "abcd");
  ::shutdown(p.b, SHUT_WR);
  // Only 4 of the 10 bytes arrive before the end, which is an error here and not a short result.
  EXPECT_THROW(really_read(p.a, buf, 0, 10), End_of_file);
  // Offset 8 plus 3 bytes is 11, beyond the 10-byte buffer.
  EXPECT_THROW(really_read(p.a, buf, 8, 3), Invalid_argument);

  Pair q;
  std::string hundred(100, 'h');
  really_write_string(q.b, hundred);
  // The count is an upper bound and nothing past it is consumed: of 100 bytes 10 go here and 5 to
  // the next read, which leaves 85 for the unlimited read up to end of input.
  EXPECT_EQ(try_read_string(10, q.a), std::string(10, 'h'));
  EXPECT_EQ(really_read_string(q.a, 5), "hhhhh");
  ::shutdown(q.b, SHUT_WR);
  EXPECT_EQ(try_read_string(std::nullopt, q.a), std::string(85, 'h'));
}

TEST(UnixextIo, RestartOnEintr) {
  // The first two calls raise EINTR and the third returns 21 * 2, so the argument must be passed
  // anew on each retry. Any other errno goes straight to the caller.
  int calls = 0;
  auto f = [&](int x) {
    if (++calls < 3) throw q4::Unix_error(EINTR, "read");
    return x * 2;
  };
  EXPECT_EQ(restart_on_EINTR(f, 21), 42);
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(restart_on_EINTR([](int) -> int { throw q4::Unix_error(EBADF, "read"); }, 0), q4::Unix_error);
}

// A write to a peer that has gone must report EPIPE, not kill the process.
TEST(UnixextIo, WriteToClosedPeerIsAnErrorNotASignal) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  ::close(s[1]);
  try {
    really_write_string(s[0], "x");
    FAIL();
  } catch (const q4::Unix_error& e) {
    EXPECT_EQ(e.err(), EPIPE);
  }
  ::close(s[0]);
}

TEST(UnixextIo, ReadOnceGivesCountsEndAndErrors) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  char buf[8];
  // The empty pipe is non-blocking and its writer is still open, so the read reports EAGAIN
  // instead of 0, which is kept for end of input.
  try {
    read_once(p[0], buf, sizeof buf);
    FAIL();
  } catch (const q4::Unix_error& e) {
    EXPECT_EQ(exn_text(e), R"(Unix_error(EAGAIN, "read", ""))");
  }
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  // A buffer of 2 takes "ab"; the next read gives the one byte left, although 8 were asked for.
  EXPECT_EQ(read_once(p[0], buf, 2, On_eintr::raise), 2u);
  EXPECT_EQ(read_once(p[0], buf, sizeof buf), 1u);
  EXPECT_EQ(buf[0], 'c');
  ::close(p[1]);
  EXPECT_EQ(read_once(p[0], buf, sizeof buf), 0u);
  ::close(p[0]);
}

// A pipe whose reader has gone: EPIPE as an error, with or without a
// deadline, and no SIGPIPE left pending (nor delivered, which would end the
// test program). Only a deadline switches the descriptor to non-blocking.
TEST(UnixextIo, WriteAllToAGoneReaderIsAnErrorNotASignal) {
  // The first round has no deadline and the second one 30 seconds ahead, far enough not to expire
  // during the test.
  for (const std::optional<double> deadline : {std::optional<double>(), std::optional<double>(gettimeofday() + 30)}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    write_all(p[1], "hello", deadline);
    char buf[5];
    EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
    EXPECT_EQ((::fcntl(p[1], F_GETFL) & O_NONBLOCK) != 0, deadline.has_value());
    ::close(p[0]);
    try {
      write_all(p[1], "x", deadline);
      ADD_FAILURE();
    } catch (const q4::Unix_error& e) {
      EXPECT_EQ(exn_text(e), R"(Unix_error(EPIPE, "write", ""))");
    }
    // A SIGPIPE that was blocked but not consumed would stay pending and strike once unblocked, so
    // its absence is checked as well.
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
    ::close(p[1]);
  }
}

TEST(UnixextIo, TimeLimitedTransfers) {
  Pair p;
  const double past = gettimeofday() - 1;
  // Nothing to read means nothing to wait for, so even an expired deadline gives an empty result.
  EXPECT_EQ(time_limited_read(p.a, 0, past), "");
  EXPECT_THROW(time_limited_read(p.a, 5, past), Timeout);
  EXPECT_THROW(time_limited_read(p.a, 5, gettimeofday() + 0.05), Timeout);
  time_limited_write(p.b, 5, "hello", gettimeofday() + 5);
  EXPECT_EQ(time_limited_read(p.a, 5, gettimeofday() + 5), "hello");
  ::shutdown(p.b, SHUT_WR);
  EXPECT_THROW(time_limited_read(p.a, 1, gettimeofday() + 5), End_of_file);
  // A peer that never reads: the write times out after what fits is written.
  Pair q;
  ::fcntl(q.b, F_SETFL, O_NONBLOCK);
  // 8 MiB is meant to exceed what the socket buffers hold, so with nobody reading the transfer
  // cannot finish before the deadline.
  std::string big(8 << 20, 'x');
  EXPECT_THROW(time_limited_write(q.b, big.size(), big, gettimeofday() + 0.1), Timeout);
}

// Once the deadline has passed the read waits no more, but it still takes what
// is already there: the whole count, part of it (then Timeout, those bytes
// consumed), or the end of input.
TEST(UnixextIo, TimeLimitedReadAfterTheDeadlineTakesWhatIsThere) {
  const double past = gettimeofday() - 1;
  Pair p;
  really_write_string(p.b, "hello wor");
  EXPECT_EQ(time_limited_read(p.a, 5, past), "hello");
  // Of the 9 bytes sent " wor" remains, one short of 5. Those 4 are consumed before Timeout, which
  // is why the read after the shutdown meets end of input at once.
  EXPECT_THROW(time_limited_read(p.a, 5, past), Timeout);
  ::shutdown(p.b, SHUT_WR);
  EXPECT_THROW(time_limited_read(p.a, 1, past), End_of_file);

  Pair q;
  really_write_string(q.b, "abc");
  char buf[8] = {};
  // This variant reports a shortfall through its count: 3 of 5 bytes, then 0 when nothing is left,
  // without raising Timeout.
  EXPECT_EQ(time_limited_read_into(q.a, buf, 5, past), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(time_limited_read_into(q.a, buf, 5, past), 0u);
}

// The prefix keeps a refused call apart from ordinary results when the outcomes are compared as
// text.
std::string refusal(const Invalid_argument& e) { return "refused: " + e.message(); }

// A deadline that is not a number is refused before anything is done; an
// infinite or very distant one waits until the transfer can go on.
TEST(UnixextIo, DeadlinesThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e19 is finite but larger than a signed 64-bit integer can hold (about 9.22e18), so a plain
  // conversion of the deadline would overflow.
  for (const double deadline : {std::numeric_limits<double>::infinity(), 1e19, nan}) {
    Pair in;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const Fd out_r(p[0]), out_w(p[1]);
    ::fcntl(out_w.get(), F_SETFL, O_NONBLOCK);
    const std::string block(1 << 16, 'f');
    std::size_t filled = 0;
    // Fills the pipe until a write fails, so that the writer below has to wait; filled records how
    // much must be drained later.
    for (ssize_t n; (n = ::write(out_w.get(), block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);

    std::string got, wrote;
    test::Interruptible reader(
        [&] {
          got = test::outcome_text<Invalid_argument>([&] { return time_limited_read(in.a, 2, deadline); },
                                                     [](const std::string& s) { return s; }, refusal);
        },
        test::kPollCalls);
    test::Interruptible writer(
        [&] {
          wrote = test::raised_text<Invalid_argument>([&] { time_limited_write(out_w.get(), 3, "abc", deadline); },
                                                      refusal);
        },
        test::kPollCalls);
    // Both threads must be seen asleep before any data moves. With NaN the calls are refused at
    // once, so this is expected to be false.
    const bool waited = reader.wait_asleep() && writer.wait_asleep();
    really_write_string(in.b, "ok");
    // Draining exactly the filler makes room for the writer and leaves only its own output in the
    // pipe.
    EXPECT_EQ(really_read_string(out_r.get(), filled), std::string(filled, 'f'));
    reader.join();
    writer.join();
    ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
    char tail[8];
    // The pipe was made non-blocking just above, so when the writer was refused this gives -1
    // instead of hanging.
    const ssize_t n = ::read(out_r.get(), tail, sizeof tail);
    if (std::isnan(deadline)) {
      EXPECT_FALSE(waited);
      EXPECT_EQ(got, "refused: Unixext.time_limited_read: time is not a number");
      EXPECT_EQ(wrote, "refused: Unixext.time_limited_write: time is not a number");
      EXPECT_EQ(n, -1);
    } else {
      EXPECT_TRUE(waited) << deadline;
      EXPECT_EQ(got, "ok") << deadline;
      EXPECT_EQ(wrote, "no failure") << deadline;
      EXPECT_EQ(std::string(tail, n > 0 ? static_cast<std::size_t>(n) : 0), "abc") << deadline;
    }
  }
  Pair p;
  EXPECT_EQ(test::raised_text<Invalid_argument>([&] { write_all(p.b, "x", nan); }, refusal),
            "refused: Unixext.time_limited_write: time is not a number");
  // The refusal has to come before the descriptor is switched to non-blocking, so the flag is
  // still clear.
  EXPECT_EQ(::fcntl(p.b, F_GETFL) & O_NONBLOCK, 0);
}

// Waiting must work for descriptors beyond the 1,024 a select set can hold.
TEST(UnixextIo, TimeLimitedReadOnHighDescriptor) {
  Pair p;
  // Asks for a duplicate numbered 1500 or higher. This fails when the open-files limit is lower,
  // and the test is then skipped.
  int high = ::fcntl(p.a, F_DUPFD_CLOEXEC, 1500);
  if (high < 0) GTEST_SKIP() << "open-files limit too low";
  really_write_string(p.b, "ok");
  EXPECT_EQ(time_limited_read(high, 2, gettimeofday() + 5), "ok");
  ::close(high);
}

TEST(UnixextIo, ReadDataInChunks) {
  Pair p;
  really_write_string(p.b, std::string(100, 'c'));
  ::shutdown(p.b, SHUT_WR);
  std::vector<std::int64_t> sizes;
  auto f = [&](const std::string& chunk, std::int64_t n) {
    EXPECT_EQ(static_cast<std::int64_t>(chunk.size()), n);
    sizes.push_back(n);
  };
  // The maximum cuts the last chunk: 10 bytes in blocks of 4 arrive as 4, 4 and 2, and the other
  // 90 bytes stay in the socket.
  EXPECT_EQ(read_data_in_chunks(f, 4, 10, p.a), 10);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 4, 2}));
  EXPECT_EQ(read_data_in_chunks(f, 4, 0, p.a), 0);
  sizes.clear();
  // A maximum of -1 reads to the end: the remaining 90 bytes come as 64 and 26.
  EXPECT_EQ(read_data_in_string_chunks(f, 64, -1, p.a), 90);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{64, 26}));
}

// Without block and max: blocks of 1,024 bytes up to end of input.
TEST(UnixextIo, ReadDataInChunksDefaults) {
  using Reader = std::int64_t (*)(const Chunk_fn&, int);
  // Both readers share one signature for this form, so a single body checks them: 2500 bytes are
  // 1024 + 1024 + 452.
  for (const Reader read : {Reader{read_data_in_chunks}, Reader{read_data_in_string_chunks}}) {
    Pair p;
    really_write_string(p.b, std::string(2500, 'c'));
    ::shutdown(p.b, SHUT_WR);
    std::vector<std::int64_t> sizes;
    EXPECT_EQ(read([&](const std::string&, std::int64_t n) { sizes.push_back(n); }, p.a), 2500);
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{1024, 1024, 452}));
  }
}

TEST(UnixextIo, DomainOfAddr) {
  EXPECT_EQ(domain_of_addr("127.0.0.1"), AF_INET);
  EXPECT_EQ(domain_of_addr("::1"), AF_INET6);
  // Only numeric addresses have a domain; a host name is not looked up.
  EXPECT_EQ(domain_of_addr("localhost"), std::nullopt);
}

class UnixextConnect : public q4::test::TempDir {};

TEST_F(UnixextConnect, TcpAndUnixConnections) {
  int lsock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one; getsockname then fills it in for the
  // connection below.
  ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lsock, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = open_connection_fd("127.0.0.1", ntohs(addr.sin_port));
  EXPECT_NE(::fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
  set_tcp_nodelay(c, true);
  set_sock_keepalives(c, 3, 10, 5);
  int v = 0;
  socklen_t vl = sizeof v;
  ::getsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &v, &vl);
  // Of the three keepalive settings the second, 10, is the idle time read back here.
  EXPECT_EQ(v, 10);
  ::close(c);
  ::close(lsock);

  const std::string spath = path("sock");
  Fd usock = unix_listen(spath, 1);
  EXPECT_NE(::fcntl(usock.get(), F_GETFD) & FD_CLOEXEC, 0);
  int uc = open_connection_unix_fd(spath);
  EXPECT_GE(uc, 0);
  ::close(uc);
  Fd c2 = unix_connect(spath);
  EXPECT_NE(::fcntl(c2.get(), F_GETFD) & FD_CLOEXEC, 0);
  Fd first(::accept(usock.get(), nullptr, nullptr));  // uc's, already closed
  Fd accepted(::accept(usock.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(::write(c2.get(), "x", 1), 1);
  char b = 0;
  EXPECT_EQ(::read(accepted.get(), &b, 1), 1);
}

// A path that does not fit a socket address is refused, never truncated;
// an existing file is not replaced; every failure leaves no descriptor open.
TEST_F(UnixextConnect, UnixSocketPathsAndFailures) {
  // Duplicating gives the lowest free number, which is closed again at once. If the same number
  // comes back at the end, no descriptor below it was leaked.
  int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(before);
  // The file name alone fills sun_path, so with the directory in front the path cannot fit.
  const std::string long_path = dir + "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  // One failing call, with the errno and the name of the system call its error must carry.
  struct Case {
    std::string name;
    std::function<void()> call;
    int err;
    std::string syscall;
  };
  Fd taken = unix_listen(path("taken"), 1);
  const std::vector<Case> cases = {
      {"listen on a long path", [&] { unix_listen(long_path, 1); }, ENAMETOOLONG, "bind"},
      {"connect to a long path", [&] { unix_connect(long_path); }, ENAMETOOLONG, "connect"},
      {"connect with a NUL byte", [&] { unix_connect(std::string("a\0b", 3)); }, EINVAL, "connect"},
      {"connect to nobody", [&] { unix_connect(path("nobody")); }, ENOENT, "connect"},
      {"listen where a socket is", [&] { unix_listen(path("taken"), 1); }, EADDRINUSE, "bind"},
      {"datagram where a socket is", [&] { unix_datagram(path("taken")); }, EADDRINUSE, "bind"},
      {"datagram on a long path", [&] { unix_datagram(long_path, Existing::replace); }, ENAMETOOLONG, "bind"},
      {"replace a directory", [&] { unix_listen(dir, 1, Existing::replace); }, EISDIR, "unlink"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name;
    } catch (const q4::Unix_error& e) {
      EXPECT_EQ(e.err(), c.err) << c.name;
      EXPECT_EQ(e.call(), c.syscall) << c.name;
    }
  }
  // This is the path a silent truncation would have bound; it must not exist.
  EXPECT_FALSE(std::filesystem::exists(long_path.substr(0, sizeof(sockaddr_un::sun_path) - 1)));
  taken.reset();
  // A stale file is replaced on request: the new socket takes connections.
  Fd fresh = unix_listen(path("taken"), 1, Existing::replace);
  EXPECT_NO_THROW(unix_connect(path("taken")));
  // fresh and taken were opened after the first probe, so both must be closed before the second
  // for the numbers to match.
  fresh.reset();
  int after = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(after, before);
  ::close(after);
}

TEST(UnixextFd, OwnsMovesAndReleases) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]);
  {
    Fd w(p[1]);
    // Ownership moves, so the end of the block closes the descriptor once, through moved; w is
    // left empty.
    Fd moved = std::move(w);
    EXPECT_FALSE(w);
    EXPECT_EQ(moved.get(), p[1]);
  }
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);  // closed with its last owner
  int raw = r.release();
  EXPECT_FALSE(r);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released: still open
  // Takes the released descriptor back; assigning an empty Fd on the next line must then close it.
  r.reset(raw);
  r = Fd();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(UnixextConnect, FailuresCloseAndRecord) {
  static int recorded;
  recorded = 0;  // a static, for the recorder is a plain function; once per run
  // The recorder counts the exceptions reported to it; one failed connect must be recorded exactly
  // once.
  backtrace_hook::set_recorder([](const std::exception_ptr&) noexcept { ++recorded; });
  int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(before);
  try {
    open_connection_unix_fd(path("nobody"));
    FAIL();
  } catch (const q4::Unix_error& e) {
    EXPECT_EQ(e.err(), ENOENT);
    EXPECT_EQ(e.call(), "connect");
  }
  EXPECT_EQ(recorded, 1);
  int after = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(after, before);  // the failed socket was closed
  ::close(after);
  backtrace_hook::set_recorder(nullptr);
  try {
    // The .invalid domain is reserved and never resolves, so the lookup fails with or without a
    // network.
    open_connection_fd("no-such-host.invalid", 80);
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Couldn't resolve hostname: no-such-host.invalid");
  }
  // This is the type of this namespace, not q4::Unix_error, and its text carries only the number.
  EXPECT_EQ(exn_text(Unix_error(4)), "Unixext.Unix_error(4)");
}

}  // namespace
}  // namespace q4::unixext
