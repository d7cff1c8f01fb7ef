#include "http-svr/buf_io.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstring>
#include <limits>

#include "testing/interruptible.h"
#include "http-svr/test/peer.h"

namespace q4::buf_io {
namespace {

using http_svr::test::kFragmentSizes;
using http_svr::test::Peer;

TEST(BufIo, LinesAtEveryFragmentSize) {
  const std::string long_line(1023, 'x');
  for (std::size_t fragment : kFragmentSizes) {
    Peer p;
    p.send("one\r\n\ntwo\n" + long_line + "\nlast", fragment);
    t ic = of_fd(p.fd());
    EXPECT_EQ(input_line(ic), "one\r");
    EXPECT_EQ(input_line(ic), "");
    EXPECT_EQ(input_line(ic), "two");
    EXPECT_EQ(input_line(ic), long_line);
    // "last" has no newline: the end of file is reported and the bytes stay.
    EXPECT_THROW(input_line(ic), Eof);
    EXPECT_EQ(std::string(ic.buffer.data() + ic.cursor, ic.fill_mark - ic.cursor), "last");
  }
}

TEST(BufIo, LineClosedRightAfterItsNewlineIsStillReturned) {
  for (std::size_t fragment : kFragmentSizes) {
    Peer p;
    p.send("HTTP/1.1 200 OK\r\n", fragment);
    p.join();  // the end of file is visible at the poll after the newline
    t ic = of_fd(p.fd());
    EXPECT_EQ(input_line(ic), "HTTP/1.1 200 OK\r");
    EXPECT_THROW(input_line(ic), Eof);
    EXPECT_TRUE(is_buffer_empty(ic));
  }
}

TEST(BufIo, LineTooLongForTheBuffer) {
  Peer p;
  p.send(std::string(1024, 'x') + "\n");
  t ic = of_fd(p.fd());
  EXPECT_THROW(input_line(ic), Line);
  EXPECT_TRUE(is_full(ic));
}

TEST(BufIo, BufferedLineNeedsNoRead) {
  t ic = of_fd(-1);  // any read would fail with EBADF
  std::memcpy(ic.buffer.data(), "a\nb", 3);
  ic.fill_mark = 3;
  EXPECT_EQ(got_line(ic), 1);
  EXPECT_EQ(input_line(ic), "a");
  EXPECT_EQ(ic.cursor, 2u);
  EXPECT_FALSE(is_buffer_empty(ic));
  EXPECT_THROW(assert_buffer_empty(ic), Failure);
  char none[1];
  EXPECT_NO_THROW(really_input(ic, none, 0, 0));
  EXPECT_THROW(really_input(ic, none, 1, 1), Invalid_argument);
}

TEST(BufIo, LineReadTakesAtMostOneByteBeyond) {
  Peer p;
  unixext::really_write_string(p.far(), "xy\nzw");
  t ic = of_fd(p.fd());
  // Reads alternate between a waiting read and a polled one: "x" waits, "y"
  // is polled, the newline waits, and "z" is polled past it.
  EXPECT_EQ(input_line(ic), "xy");
  EXPECT_THROW(assert_buffer_empty(ic), Failure);
  ::shutdown(p.far(), SHUT_WR);
  EXPECT_EQ(p.rest(), "w");
}

TEST(BufIo, ExactReadsAcrossFragments) {
  std::string data;
  for (int i = 0; i < 5000 + 3; ++i) data += static_cast<char>('a' + i % 26);
  for (std::size_t fragment : kFragmentSizes) {
    Peer p;
    p.send("head\n" + data, fragment);
    t ic = of_fd(p.fd());
    EXPECT_EQ(input_line(ic), "head");
    EXPECT_EQ(really_input_buf(ic, 5000), data.substr(0, 5000));
    char tail[3];
    really_input(ic, tail, 0, 3);
    EXPECT_EQ(std::string(tail, 3), data.substr(5000));
    EXPECT_THROW(really_input_buf(ic, 1), Eof);
  }
}

TEST(BufIo, TimeoutLeavesTheReaderUsable) {
  Peer p;
  t ic = of_fd(p.fd());
  EXPECT_THROW(input_line(ic, 0.02), Timeout);
  EXPECT_THROW(really_input_buf(ic, 1, 0.0), Timeout);
  p.send("late\n");
  EXPECT_EQ(input_line(ic, wait_forever), "late");
}

// Timeouts too long for the clock wait without limit, as a negative one does;
// one that is not a number is refused before any wait.
TEST(BufIo, HugeTimeoutsWaitWithoutLimit) {
  {
    Peer p;
    t ic = of_fd(p.fd());
    p.send("early\n");
    EXPECT_THROW(input_line(ic, std::numeric_limits<double>::quiet_NaN()), Invalid_argument);
    EXPECT_EQ(input_line(ic, wait_forever), "early");
  }
  const double timeouts[] = {9.3e9, 1e10, 1e300, std::numeric_limits<double>::infinity()};
  for (double timeout : timeouts) {
    Peer p;
    t ic = of_fd(p.fd());
    std::string line;
    test::Interruptible reader([&] { line = input_line(ic, timeout); },
                                         {
#ifdef SYS_poll
                                             SYS_poll,
#endif
                                             SYS_ppoll});
    EXPECT_TRUE(reader.wait_asleep()) << timeout;  // not failed at once
    p.send("late\n");
    EXPECT_NO_THROW(reader.join()) << timeout;
    EXPECT_EQ(line, "late") << timeout;
  }
}

TEST(BufIo, ShiftMovesBufferedBytesToTheStart) {
  t ic = of_fd(-1);
  std::memcpy(ic.buffer.data(), "abcdef", 6);
  ic.cursor = 4;
  ic.fill_mark = 6;
  shift(ic);
  EXPECT_EQ(ic.cursor, 0u);
  EXPECT_EQ(ic.fill_mark, 2u);
  EXPECT_EQ(std::string(ic.buffer.data(), 2), "ef");
  ic.cursor = ic.fill_mark = kBufferSize;
  shift(ic);
  EXPECT_EQ(ic.fill_mark, 0u);
}

}  // namespace
}  // namespace q4::buf_io
