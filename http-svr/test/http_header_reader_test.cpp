/*
 * Checks that the header readers take exactly the bytes of one header from a descriptor, in each
 * of its three forms: ended by a blank line, preceded by a frame prefix, or carrying a length
 * hint. A peer sends the bytes in fragments of several sizes, and the tests compare both the
 * buffer and what is left unread. Further tables cover lengths that are wrong or too large and
 * input that ends early, and the last tests exercise the frame prefix and the marker matcher on
 * their own.
 */
#include "http-svr/http_header_reader.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <array>
#include <vector>

#include "http-svr/http.h"
#include "testing/interruptible.h"
#include "http-svr/test/peer.h"

namespace q4::http {
namespace {

using http_svr::test::kFragmentSizes;
using http_svr::test::Peer;

// A header carrying the length hint "hdr:NNNNN" for its own total length.
std::string hinted(std::string start, std::string more = "") {
  // The number has a fixed width of five digits, so filling it in does not change the length it
  // states.
  std::string h = start + "\r\nhdr:00000" + more + "\r\n\r\n";
  std::string n = std::to_string(h.size());
  // The digits start six bytes after the start line (CR, LF and "hdr:") and the number is aligned
  // to their right end. For "GET / HTTP/1.1" the total is 29, so two digits go in at 14 + 6 + 5 -
  // 2 = 23, giving hdr:00029.
  h.replace(start.size() + 6 + 5 - n.size(), n.size(), n);
  return h;
}

// The framed flag is compared for the request reader only, as the response reader returns just a
// length.
struct HeadCase {
  const char* name;
  std::string wire;    // what the peer sends before the body
  std::string header;  // what the reader must leave at the start of the buffer
  bool framed;
};

// The prefix counts the header alone; for kPost, which is 39 bytes, it is "FRAME 000000000039".
std::string framed(const std::string& header) { return make_frame_header(header) + header; }

const std::string kPost = "POST /x HTTP/1.1\r\ncontent-length: 4\r\n\r\n";

// The shortest request and the frame prefix are both 18 bytes, so that many can be read before the
// form is known without touching the body. In "frame with spaces" the blanks and the sign count
// towards those 18 bytes, and the four that follow are the header.
const HeadCase kHeads[] = {
    {"shortest request", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n", false},
    {"plain", kPost, kPost, false},
    {"response", "HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", false},
    {"stray CR restarts the match", "GET / HTTP/1.1\r\nX: a\r\r\n\r\nY: b\r\n\r\n",
     "GET / HTTP/1.1\r\nX: a\r\r\n\r\nY: b\r\n\r\n", false},
    {"framed", framed(kPost), kPost, true},
    {"framed empty", "FRAME 000000000000", "", true},
    {"frame with spaces", "FRAME  +0000000004ab\r\n", "ab\r\n", true},
    {"hint", hinted("GET / HTTP/1.1"), hinted("GET / HTTP/1.1"), false},
    {"hint before more headers", hinted("GET /longer/path HTTP/1.1", "\r\nx-a: 1"),
     hinted("GET /longer/path HTTP/1.1", "\r\nx-a: 1"), false},
};

TEST(HeaderReader, StopsExactlyAtTheHeaderEnd) {
  for (const auto& c : kHeads) {
    for (std::size_t fragment : kFragmentSizes) {
      for (bool request : {true, false}) {
        Peer p;
        // The body ends with a blank line of its own, so a reader that misses the right end stops
        // at a later one and returns too much.
        p.send(c.wire + "BODY\r\n\r\n", fragment);
        std::vector<char> buf(1024);
        std::size_t n;
        if (request) {
          auto [len, was_framed] = read_http_request_header(buf, p.fd());
          EXPECT_EQ(was_framed, c.framed) << c.name;
          n = len;
        } else {
          n = read_http_response_header(buf, p.fd());
        }
        EXPECT_EQ(std::string(buf.data(), n), c.header) << c.name << " / " << fragment;
        EXPECT_EQ(p.rest(), "BODY\r\n\r\n") << c.name << " / " << fragment;
      }
    }
  }
}

TEST(HeaderReader, PlainHeaderAndPrefetchedBytes) {
  Peer p;
  p.send("A: b\r\n\r\nrest", 1);
  std::vector<char> buf(64);
  // The header is 8 bytes, less than the 18 that the request and response readers take first, so
  // this reader must not wait for that many.
  EXPECT_EQ(read_http_header(buf, p.fd()), 8u);
  EXPECT_EQ(p.rest(), "rest");
  // Bytes already in the buffer are used before the descriptor is read.
  std::vector<char> pre{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'};
  // Descriptor -1 fails any read, so the result shows that the marker was found in the buffered
  // bytes alone.
  EXPECT_EQ(read_up_to(pre, 18, "\r\n\r\n", -1), 18u);
}

struct BadCase {
  const char* name;
  std::string wire;
  std::size_t buffer;
  enum { Parse, Eof, Number } expected;
  // Whether the outcome holds however the bytes are split; a hint past the
  // blank line is refused only when a read actually takes bytes beyond it.
  bool any_split = true;
};

// Some sizes behind the outcomes: the 33-byte header does not fit 24 bytes; a frame of 40 gets
// only 16 before the end; the hint 40 exceeds the 29-byte header and would reach 11 bytes into the
// body. The hint 26 covers the text up to the CR after its digits, which leaves nothing to read,
// and that ends as End_of_file.
const BadCase kBad[] = {
    {"negative frame", "FRAME -00000000001", 1024, BadCase::Parse},
    {"frame beyond the buffer", "FRAME 000000001025", 1024, BadCase::Parse},
    {"header beyond the buffer", "GET / HTTP/1.1\r\nX: 0123456789\r\n\r\n", 24, BadCase::Parse},
    {"buffer shorter than the prefetch", "GET / HTTP/1.0\r\n\r\n", 17, BadCase::Parse},
    {"hint below what was read", "GET / HTTP/1.1\r\nhdr:00010\r\n\r\n", 1024, BadCase::Parse},
    {"hint beyond the buffer", "GET / HTTP/1.1\r\nhdr:99999\r\n\r\n", 1024, BadCase::Parse},
    {"hint beyond the blank line", "GET / HTTP/1.1\r\nhdr:00040\r\n\r\nBODY-BODY-BODY", 1024, BadCase::Parse, false},
    {"hint equal to what was read", "GET / HTTP/1.1\r\nhdr:00026\r\n\r\n", 1024, BadCase::Eof},
    {"hint not a number", "GET / HTTP/1.1\r\nhdr:0x0zz\r\n\r\n", 1024, BadCase::Number},
    {"closed inside the header", "GET / HTTP/1.1\r\nA: b\r\n\r", 1024, BadCase::Eof},
    {"closed inside the prefetch", "GET / HTTP/1.1\r\n", 1024, BadCase::Eof},
    {"closed inside a frame", "FRAME 000000000040GET / HTTP/1.1\r\n", 1024, BadCase::Eof},
};

TEST(HeaderReader, HostileLengthsAreRefused) {
  for (const auto& c : kBad) {
    // The two extremes: one byte at a time, and everything in a single write.
    for (std::size_t fragment : {std::size_t{1}, std::size_t{1} << 20}) {
      if (!c.any_split && fragment == 1) continue;
      Peer p;
      p.send(c.wire, fragment);
      std::vector<char> buf(c.buffer);
      auto read = [&] { read_http_request_header(buf, p.fd()); };
      switch (c.expected) {
        case BadCase::Parse: EXPECT_THROW(read(), Http_parse_failure) << c.name; break;
        case BadCase::Eof: EXPECT_THROW(read(), End_of_file) << c.name; break;
        case BadCase::Number: EXPECT_THROW(read(), Failure) << c.name; break;
      }
    }
  }
}

// A signal while the reader waits for the prefetch, or for a framed header,
// is no failure: the read goes on.
TEST(HeaderReader, InterruptedReadsGoOn) {
  const std::string response = "HTTP/1.1 200 OK\r\n\r\n";
  for (bool frame : {false, true}) {
    Peer peer;
    std::array<char, 1024> buf{};
    std::size_t n = 0;
    test::Interruptible reader([&] { n = read_http_response_header(buf, peer.fd()); }, {SYS_read});
    ASSERT_TRUE(reader.wait_asleep());
    reader.interrupt();
    if (frame) {
      // The prefix is sent alone and fills the first 18-byte read exactly, so the reader goes back
      // to sleep waiting for the header it announces. The last argument leaves the connection open
      // for the second send.
      peer.send(make_frame_header(response), 1 << 20, false);
      peer.join();
      ASSERT_TRUE(reader.wait_asleep());  // now for the framed header
      reader.interrupt();
    }
    peer.send(response);
    reader.join();
    EXPECT_EQ(std::string(buf.data(), n), response) << frame;
  }
}

TEST(HeaderReader, FramePrefix) {
  EXPECT_EQ(make_frame_header(std::string(52, 'x')), "FRAME 000000000052");
  // At most twelve digits are taken, so a fourteen-digit number yields its first twelve. Blanks
  // before the number are optional, a sign is accepted, and a prefix without any digit gives
  // nullopt.
  const std::pair<std::string, std::optional<std::int64_t>> reads[] = {
      {"FRAME 000000000052", 52}, {"FRAME52abc", 52}, {"FRAME \t -0000000001", -1}, {"FRAME 12345678901234", 123456789012},
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt}, {"FRAME ", std::nullopt}, {"FRAME x", std::nullopt}, {"FRAME -", std::nullopt},
  };
  for (const auto& [text, want] : reads) EXPECT_EQ(read_frame_header(text), want) << text;
}

TEST(HeaderReader, MarkerMatching) {
  auto m = marker_match::make("\r\n\r\n");
  for (char c : std::string("\r\r\n")) marker_match::input(m, c);
  EXPECT_EQ(marker_match::remaining(m), 4u);  // the second CR is not a new start
  for (char c : std::string("\r\n\r")) marker_match::input(m, c);
  // The count starts at the marker's four bytes and falls by one for each byte that continues the
  // match.
  EXPECT_EQ(marker_match::remaining(m), 1u);
  marker_match::input(m, '\n');
  EXPECT_TRUE(marker_match::matched(m));
  // A matcher that has finished refuses further input, so callers must test for the match before
  // feeding the next byte.
  EXPECT_THROW(marker_match::input(m, 'x'), Invalid_argument);
}

}  // namespace
}  // namespace q4::http
