#include "brel-idl/lib/http_posix_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/exn.h"
#include "brel-idl/lib/test/fragments.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http_posix_io {
namespace {

// The whole of what is left in the descriptor.
std::string rest(int fd) { return unixext::try_read_string(std::nullopt, fd); }

struct HeadCase {
  std::string head;
  std::string body;
};

const HeadCase kHeads[] = {
    {"A: b\r\n\r\n", "body bytes"},
    {"\r\n\r\n", "x"},
    {"POST / HTTP/1.1\r\nX: 1\r\r\n\r\n", "\r\n\r\nafter"},   // stray CR before the end
    {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", ""},
    {"A: \r\r\n\r\r\n\r\n", "z"},
};

TEST(FdIo, HeadEndsAtTerminatorAndLeavesTheBody) {
  for (const auto& c : kHeads)
    for (std::size_t fragment : testing::kFragmentSizes) {
      testing::Pipe p;
      std::thread t = testing::feed(p.fds[1], c.head + c.body, fragment);
      EXPECT_EQ(fd_io::read_http_headers(p.fds[0]), c.head) << fragment;
      t.join();
      EXPECT_EQ(rest(p.fds[0]), c.body);
    }
}

TEST(FdIo, HeadCutShortIsEndOfFile) {
  testing::Pipe p;
  std::thread t = testing::feed(p.fds[1], "A: b\r\n\r", 1);
  EXPECT_THROW(fd_io::read_http_headers(p.fds[0]), q4::End_of_file);
  t.join();
}

TEST(FdIo, LinesAreServedFromTheHeadThenEmptyForever) {
  testing::Pipe p;
  std::thread t = testing::feed(p.fds[1], "GET / HTTP/1.1\r\nX: a\rb\r\n\r\nBODY", 2);
  fd_io::Input in{std::nullopt, 0, p.fds[0]};
  EXPECT_EQ(fd_io::read_line(in), "GET / HTTP/1.1");
  EXPECT_EQ(fd_io::read_line(in), "X: a\rb");
  EXPECT_EQ(fd_io::read_line(in), "");
  EXPECT_EQ(fd_io::read_line(in), "");
  t.join();
  EXPECT_EQ(fd_io::read_exactly(in, 4), "BODY");
  EXPECT_EQ(fd_io::read_exactly(in, 1), std::nullopt);
  EXPECT_EQ(fd_io::read(in, 10), "");
}

TEST(FdIo, FindCrlfSkipsLoneCarriageReturns) {
  EXPECT_EQ(fd_io::find_crlf("a\rb\r\n", 0), 3u);
  EXPECT_EQ(fd_io::find_crlf("\r\nx\r\n", 1), 3u);
  EXPECT_THROW(fd_io::find_crlf("a\rb\n\r", 0), q4::Not_found);
}

TEST(ChannelIo, ReadLineDropsOneCarriageReturn) {
  for (std::size_t fragment : testing::kFragmentSizes) {
    testing::Pipe p;
    std::thread t = testing::feed(p.fds[1], "x\r\nx\r\r\n\nlast", fragment);
    In_channel in(p.fds[0], 4);
    EXPECT_EQ(channel_io::read_line(in), "x");
    EXPECT_EQ(channel_io::read_line(in), "x\r");
    EXPECT_EQ(channel_io::read_line(in), "");
    EXPECT_EQ(channel_io::read_line(in), "last");
    EXPECT_EQ(channel_io::read_line(in), std::nullopt);
    t.join();
  }
}

TEST(ChannelIo, ReadsTakeWhatIsThere) {
  testing::Pipe p;
  std::thread t = testing::feed(p.fds[1], "abcd", 4);
  t.join();
  In_channel in(p.fds[0]);
  EXPECT_EQ(channel_io::read(in, 10), "abcd");
  EXPECT_EQ(channel_io::read(in, 10), "");
}

TEST(ChannelIo, ExactReadsAcrossFragmentsAndShortInput) {
  for (std::size_t fragment : testing::kFragmentSizes) {
    testing::Pipe p;
    std::thread t = testing::feed(p.fds[1], "line\nexactly-this-tail", fragment);
    In_channel in(p.fds[0], 3);
    EXPECT_EQ(channel_io::read_line(in), "line");
    EXPECT_EQ(channel_io::read_exactly(in, 12), "exactly-this");
    EXPECT_EQ(channel_io::read_exactly(in, 6), std::nullopt);
    t.join();
  }
}

TEST(ChannelIo, DeadlineEndsAWaitingRead) {
  testing::Pipe p;
  In_channel in(p.fds[0]);
  in.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_THROW(in.input_line(), unixext::Timeout);
  EXPECT_FALSE(channel_io::read_exactly(in, 1).has_value());
  ::close(p.fds[1]);
}

TEST(ChannelIo, WriteFlushesEveryTime) {
  testing::Pipe p;
  Out_channel out(p.fds[1]);
  channel_io::write(out, "abc");
  fd_io::Input in{std::nullopt, 0, p.fds[0]};
  EXPECT_EQ(fd_io::read_exactly(in, 3), "abc");
  ::close(p.fds[1]);
}

}  // namespace
}  // namespace q4::http_posix_io
