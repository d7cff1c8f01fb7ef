#include "message-switch/core/connection.h"

#include <gtest/gtest.h>

namespace q4::message_switch_core {
namespace {

// A scripted peer: answers from a fixed text, records what was written.
class Scripted : public Http_io {
 public:
  explicit Scripted(std::string input) : in_(std::move(input)) {}
  std::optional<std::string> read_line() override {
    if (pos_ >= in_.size()) return std::nullopt;
    auto nl = in_.find('\n', pos_);
    std::string line = in_.substr(pos_, nl == std::string::npos ? std::string::npos : nl - pos_);
    pos_ = nl == std::string::npos ? in_.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::string read(std::size_t n) override {
    // Short reads, to exercise the framing loops.
    std::string piece = in_.substr(pos_, std::min<std::size_t>(n, 3));
    pos_ += piece.size();
    return piece;
  }
  void write(std::string_view d) override { out += d; }
  void flush() override { ++flushes; }
  std::string rest() const { return in_.substr(pos_); }

  std::string out;
  int flushes = 0;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

struct Case {
  std::string name;
  std::string answer;
  Rpc_result<std::string> result;
  std::string stderr_text;
  std::string left;  // unread input after the exchange
};

TEST(Connection, Exchange) {
  using tl::unexpected;
  std::vector<Case> cases = {
      {"200", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloNEXT", std::string("hello"), "", "NEXT"},
      {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::string(), "", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\na;x=1\r\n0123456789\r\n0\r\n\r\nN",
       std::string("abcd0123456789"), "", "N"},
      {"to end of input", "HTTP/1.0 200 OK\r\n\r\nall of it", std::string("all of it"), "", ""},
      {"404", "HTTP/1.1 404 Not Found\r\ncontent-length: 14\r\n\r\nPlease log in.",
       unexpected(Message_switch{error::Unsuccessful_response{}}), "Server sent: 404 Not Found\n", "Please log in."},
      {"500 own reason", "HTTP/1.1 500 Oops\r\n\r\n", unexpected(Message_switch{error::Unsuccessful_response{}}),
       "Server sent: 500 Internal Server Error\n", ""},
      {"end of file", "", unexpected(Message_switch{error::Failed_to_read_response{}}), "Empty response\n", ""},
      {"garbage", "garbage\r\n\r\n", unexpected(Message_switch{error::Failed_to_read_response{}}),
       "Invalid response: 'Malformed response version: garbage'\n", "\r\n"},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", unexpected(Message_switch{error::Failed_to_read_response{}}),
       "Invalid response: 'Malformed response status: 2x0'\n", "\r\n"},
      {"cut head", "HTTP/1.1 200 OK\r\nA: b\r\n", unexpected(Message_switch{error::Failed_to_read_response{}}),
       "Invalid response: 'Unexpected end of input in the header fields'\n", ""},
  };
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  while (many_fields.size() <= max_head) many_fields += "x-filler: 0123456789abcdef\r\n";
  cases.push_back({"head over the limit", many_fields + "\r\n", unexpected(Message_switch{error::Failed_to_read_response{}}),
                   "Invalid response: 'Response head longer than 65536 bytes'\n", "\r\n"});
  for (const auto& c : cases) {
    Scripted io(c.answer);
    testing::internal::CaptureStderr();
    const auto r = connection::rpc(io, protocol::in::Login{"me"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(io.rest(), c.left) << c.name;
    EXPECT_EQ(io.out, "GET /login/me HTTP/1.1\r\nuser-agent: q4-http/1.0\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n");
    EXPECT_EQ(io.flushes, 0);
  }
}

// The body goes to the sink in the pieces the reads give, whatever its framing.
TEST(Connection, BodyToASink) {
  for (const std::string answer : {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n0123456789",
                                   "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"}) {
    Scripted io(answer);
    std::vector<std::string> pieces;
    const auto r = connection::rpc(io, protocol::in::Login{"me"}, [&](std::string_view p) { pieces.emplace_back(p); });
    ASSERT_TRUE(r) << answer;
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, "0123456789") << answer;
    EXPECT_GE(pieces.size(), 4u) << answer;  // never more than one read's bytes at a time
  }
  Scripted refused("HTTP/1.1 404 Not Found\r\n\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(connection::rpc(refused, protocol::in::Login{"me"}, [](std::string_view) { ADD_FAILURE(); }),
            (Rpc_result<Unit>(tl::unexpected(Message_switch{error::Unsuccessful_response{}}))));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Server sent: 404 Not Found\n");
}

// A 200 answer whose body ends before its framing says is unreadable, whether
// the whole body is asked for or handed to a sink.
TEST(Connection, ACutBodyIsUnreadable) {
  struct Cut {
    const char* name;
    std::string answer;
    std::string fault;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = head + "transfer-encoding: chunked\r\n\r\n";
  const std::vector<Cut> cases = {
      {"content length cut", head + "content-length: 400\r\n\r\n" + std::string(40, 'x'),
       "Unexpected end of input in the body"},
      {"chunked cut before the last chunk", chunked + "4\r\nabcd\r\n", "Unexpected end of input in the body"},
      {"chunked cut inside a chunk", chunked + "4\r\nabcd\r\na\r\n01234", "Unexpected end of input in the body"},
      {"chunked cut before a chunk's line end", chunked + "4\r\nabcd", "Unexpected end of input in the body"},
      {"malformed chunk size", chunked + "zz\r\nabcd\r\n0\r\n\r\n", "Malformed chunk size: zz"},
      {"malformed content length", head + "content-length: -3\r\n\r\nabc", "Malformed content length: -3"},
  };
  const Rpc_result<std::string> unreadable = tl::unexpected(Message_switch{error::Failed_to_read_response{}});
  for (const auto& c : cases) {
    const std::string report = "Invalid response: '" + c.fault + "'\n";
    Scripted whole(c.answer);
    testing::internal::CaptureStderr();
    EXPECT_EQ(connection::rpc(whole, protocol::in::Login{"me"}), unreadable) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report) << c.name;
    Scripted pieces(c.answer);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(connection::rpc(pieces, protocol::in::Login{"me"}, [](std::string_view) {})) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report) << c.name;
  }
}

TEST(Connection, StatusTexts) {
  EXPECT_EQ(connection::string_of_status(404), "404 Not Found");
  EXPECT_EQ(connection::string_of_status(299), "299");
}

}  // namespace
}  // namespace q4::message_switch_core
