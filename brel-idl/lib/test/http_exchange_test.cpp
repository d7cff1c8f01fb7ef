#include "brel-idl/lib/http_exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <variant>

#include "brel-idl/lib/test/fragments.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::brel_service::http {
namespace {

constexpr std::size_t kMaxHead = 64;
const std::string kBody = "{\"x\":1}";

struct HeadCase {
  const char* name;
  std::string target;
  bool header;  // whether a header pads the head, else the target does
};

// Each head comes at the limit and one byte over it; which of its bytes make
// up the size must not matter.
const HeadCase kHeads[] = {
    {"short request line", "/q", true},
    {"request line most of the head", "/" + std::string(40, 't'), true},
    {"request line the whole head", "/", false},
};

// A POST head of `size` bytes, its empty last line included.
std::string head_of(const HeadCase& c, std::size_t size) {
  const std::string fixed = "POST " + c.target + " HTTP/1.1\r\n";
  if (!c.header) return "POST " + c.target + std::string(size - fixed.size() - 2, 'a') + " HTTP/1.1\r\n\r\n";
  return fixed + "X: " + std::string(size - fixed.size() - 7, 'b') + "\r\n\r\n";
}

// What read_request_head makes of `request` fed in fragments of `fragment`
// bytes into a channel of `capacity` bytes: "POST <target>" for a head, then
// the bytes left unread after a space; "bad: <reason>" or "end" otherwise.
std::string read_fed(const std::string& request, std::size_t fragment, std::size_t capacity) {
  testing::Pipe p;
  std::thread t = testing::feed(p.fds[1], request, fragment);
  http_posix_io::In_channel in(p.fds[0], capacity);
  const auto r = read_request_head(in, Limits{.max_head = kMaxHead});
  t.join();
  if (const auto* bad = std::get_if<Bad_request>(&r)) return "bad: " + bad->reason;
  if (std::holds_alternative<End_of_input>(r)) return "end";
  const auto& h = std::get<Request_head>(r);
  return h.method + " " + h.target + " " + std::string(in.buffered()) +
         unixext::try_read_string(std::nullopt, p.fds[0]);
}

TEST(ReadRequestHead, LimitHoldsTheWholeHeadAtEveryFragmentSize) {
  for (const auto& c : kHeads)
    for (bool over : {false, true}) {
      const std::string head = head_of(c, kMaxHead + (over ? 1 : 0));
      ASSERT_EQ(head.size(), kMaxHead + (over ? 1 : 0)) << c.name;
      const std::string expected =
          over ? "bad: header limit exceeded" : head.substr(0, head.find(" HTTP/1.1")) + " " + kBody;
      // The buffer takes every line in pieces, or whole lines with the head
      // in pieces, or the whole head in one read (when it is written whole).
      for (std::size_t capacity : {4, 24, 65536})
        for (std::size_t fragment : testing::kFragmentSizes)
          EXPECT_EQ(read_fed(head + kBody, fragment, capacity), expected)
              << c.name << (over ? ", one byte over" : ", at the limit") << ", fragments of " << fragment
              << ", buffer of " << capacity;
    }
}

// The body goes into one block of exactly its announced length, taken before
// the first byte: nothing is copied to a larger block as bytes arrive, and
// the bytes after the body stay in the channel.
TEST(ReadBody, ReservesItsLengthOnceAtEveryFragmentSize) {
  std::string body(20'000, 'b');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  for (std::size_t fragment : testing::kFragmentSizes) {
    testing::Pipe p;
    std::thread t = testing::feed(p.fds[1], body + "next", fragment);
    http_posix_io::In_channel in(p.fds[0], 4096);
    const std::optional<std::string> read = read_body(in, body.size());
    t.join();
    ASSERT_TRUE(read) << "fragments of " << fragment;
    EXPECT_EQ(*read, body) << "fragments of " << fragment;
    EXPECT_EQ(read->capacity(), body.size()) << "fragments of " << fragment;
    EXPECT_EQ(std::string(in.buffered()) + unixext::try_read_string(std::nullopt, p.fds[0]), "next");
  }
}

TEST(ReadBody, InputEndingFirstGivesNothing) {
  for (std::size_t fragment : {std::size_t{3}, std::size_t{1} << 20}) {
    testing::Pipe p;
    std::thread t = testing::feed(p.fds[1], "short", fragment);
    http_posix_io::In_channel in(p.fds[0], 4096);
    EXPECT_EQ(read_body(in, 6), std::nullopt) << "fragments of " << fragment;
    t.join();
  }
}

// A paced read gives up once a read brings nothing within the idle time,
// before the body and inside it, however far the deadline is; bytes that
// keep coming are read.
TEST(ReadBody, APacedReadGivesUpWhenBytesStopComing) {
  const auto pace = [](std::chrono::milliseconds idle = std::chrono::milliseconds(50)) {
    return Body_pace{std::chrono::steady_clock::now() + std::chrono::seconds(60), idle};
  };
  {
    testing::Pipe p;
    http_posix_io::In_channel in(p.fds[0], 4096);
    EXPECT_THROW(await_body(in, pace()), unixext::Timeout) << "nothing sent";
    unixext::really_write_string(p.fds[1], "12345");
    EXPECT_TRUE(await_body(in, pace()));
    EXPECT_THROW(read_body(in, 10, pace()), unixext::Timeout) << "half the body sent";
    ::close(p.fds[1]);
  }
  {
    testing::Pipe p;
    std::thread t = testing::feed(p.fds[1], std::string(2000, 'b'), 7);
    http_posix_io::In_channel in(p.fds[0], 4096);
    ASSERT_TRUE(await_body(in, pace(std::chrono::seconds(10))));
    EXPECT_EQ(read_body(in, 2000, pace(std::chrono::seconds(10))), std::string(2000, 'b'));
    t.join();
  }
}

}  // namespace
}  // namespace q4::brel_service::http
