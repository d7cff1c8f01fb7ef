/*
 * Runs connection::rpc against scripted HTTP answers and checks what a caller can observe: the
 * result, the exact text on stderr, the input left unread and whether the connection may be kept.
 * Scripted plays the peer, so a test hands it an answer, calls rpc and then reads back out,
 * flushes and rest(). The main table runs each answer twice, once for the whole body and once
 * through a sink, and expects the same outcome. The other tests pin how a body is cut into pieces,
 * how broken framing is reported, and that input waiting beforehand stops the request.
 */
#include "message-switch/core/connection.h"

#include <gtest/gtest.h>

namespace q4::message_switch_core {
namespace {

// A scripted peer: answers from a fixed text, records what was written. A
// line over max_head gives no line and leaves no input.
class Scripted : public Http_io {
 public:
  explicit Scripted(std::string input) : in_(std::move(input)) {}
  // Takes the text up to the next newline, or up to the end of the input when no newline is left,
  // so a script cut in mid line still gives its last piece. A call made with nothing left returns
  // nullopt.
  std::optional<std::string> read_line() override {
    if (pos_ >= in_.size()) return std::nullopt;
    auto nl = in_.find('\n', pos_);
    std::string line = in_.substr(pos_, nl == std::string::npos ? std::string::npos : nl - pos_);
    // Steps over the newline itself: with ab, a newline and cd, nl is 2, the line is ab and pos_
    // becomes 3. Without a newline pos_ stops at the size, which the next call reports as the end.
    pos_ = nl == std::string::npos ? in_.size() : nl + 1;
    // Measured before the carriage return is taken off, so that byte counts toward max_head while
    // the newline does not.
    if (line.size() > max_head) {
      pos_ = in_.size();
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // Gives at most 3 bytes however many are asked for, and an empty string once the input is used
  // up. A caller has to loop until it has its count and take the empty piece as the end.
  std::string read(std::size_t n) override {
    // Short reads, to exercise the framing loops.
    std::string piece = in_.substr(pos_, std::min<std::size_t>(n, 3));
    pos_ += piece.size();
    return piece;
  }
  void write(std::string_view d) override { out += d; }
  void flush() override { ++flushes; }
  // Answers from the flag and not from pos_: a script is loaded with its answer before the
  // request, so an ordinary exchange would otherwise look out of step.
  bool holds_unread_input() override { return stale; }
  // What the exchange left unread. The tables compare it to see that a body was read to its end
  // and no further.
  std::string rest() const { return in_.substr(pos_); }

  std::string out;
  int flushes = 0;
  bool stale = false;  // says that input waits before the request

 private:
  std::string in_;
  // Index of the next unread byte. It never passes in_.size(), which substr needs: a start beyond
  // the end throws, while one at the end gives an empty string.
  std::size_t pos_ = 0;
};

struct Case {
  std::string name;
  std::string answer;
  Rpc_result<std::string> result;
  // Compared whole, so an unexpected extra line fails the case just as a missing one does.
  std::string stderr_text;
  std::string left;  // unread input after the exchange
  connection::After after;
};

// An answer read whole, whatever its status, leaves the stream at the next
// answer and the connection kept; any other leaves it to be retired, as do
// the switch's "not logged in" answer, an answer after which the peer closes
// and an interim answer, whose final answer follows. 1xx, 204 and 304
// answers have no body, whatever their head says.
TEST(Connection, Exchange) {
  using tl::unexpected;
  using connection::After;
  // The two errors differ in whether the answer could be read: refused is for a status other than
  // 200 with no fault in the framing, unreadable for a broken or cut head or body. A 500 with a
  // cut body is therefore unreadable.
  const Rpc_result<std::string> refused = unexpected(Message_switch{error::Unsuccessful_response{}});
  const Rpc_result<std::string> unreadable = unexpected(Message_switch{error::Failed_to_read_response{}});
  // Some rows show rules that are easy to miss. Chunk sizes are hexadecimal and may carry an
  // extension, so a;x=1 announces 10 bytes. The text after "Server sent:" follows from the code,
  // so 500 Oops is logged as 500 Internal Server Error, and it comes before a fault found in the
  // body. An HTTP/1.0 answer is kept only when it says keep-alive. A 404 with another body is
  // kept, while one with the 14 bytes of the login notice, or 15 with a line end, is retired.
  std::vector<Case> cases = {
      {"200", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloNEXT", std::string("hello"), "", "NEXT", After::keep},
      {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::string(), "", "", After::keep},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\na;x=1\r\n0123456789\r\n0\r\n\r\nN",
       std::string("abcd0123456789"), "", "N", After::keep},
      {"to end of input", "HTTP/1.0 200 OK\r\n\r\nall of it", std::string("all of it"), "", "", After::retire},
      {"500 with a body", "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 7\r\n\r\nrefusedNEXT", refused,
       "Server sent: 500 Internal Server Error\n", "NEXT", After::keep},
      {"500 with a chunked body",
       "HTTP/1.1 500 Internal Server Error\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nNEXT", refused,
       "Server sent: 500 Internal Server Error\n", "NEXT", After::keep},
      {"404 without a body", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\nNEXT", refused,
       "Server sent: 404 Not Found\n", "NEXT", After::keep},
      {"404 with a longer body", "HTTP/1.1 404 Not Found\r\ncontent-length: 200\r\n\r\n" + std::string(200, 'x') + "NEXT",
       refused, "Server sent: 404 Not Found\n", "NEXT", After::keep},
      {"not logged in", "HTTP/1.1 404 Not Found\r\ncontent-length: 14\r\n\r\nPlease log in.NEXT", refused,
       "Server sent: 404 Not Found\n", "NEXT", After::retire},
      {"not logged in, with a line end", "HTTP/1.1 404 Not Found\r\ncontent-length: 15\r\n\r\nPlease log in.\n", refused,
       "Server sent: 404 Not Found\n", "", After::retire},
      {"500 without a length", "HTTP/1.1 500 Oops\r\n\r\nrest", refused, "Server sent: 500 Internal Server Error\n",
       "rest", After::retire},
      {"500 with a cut body", "HTTP/1.1 500 Oops\r\ncontent-length: 9\r\n\r\nabc", unreadable,
       "Server sent: 500 Internal Server Error\nInvalid response: 'Unexpected end of input in the body'\n", "",
       After::retire},
      {"end of file", "", unreadable, "Empty response\n", "", After::retire},
      {"garbage", "garbage\r\n\r\n", unreadable, "Invalid response: 'Malformed response version: garbage'\n", "\r\n",
       After::retire},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", unreadable, "Invalid response: 'Malformed response status: 2x0'\n",
       "\r\n", After::retire},
      {"cut head", "HTTP/1.1 200 OK\r\nA: b\r\n", unreadable,
       "Invalid response: 'Unexpected end of input in the header fields'\n", "", After::retire},
      {"cut 200 body", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc", unreadable,
       "Invalid response: 'Unexpected end of input in the body'\n", "", After::retire},
      {"chunked with trailer fields",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nx-a: 1\r\nx-b: 2\r\n\r\nN",
       std::string("ab"), "", "N", After::keep},
      {"200 cut after its last chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n", unreadable,
       "Invalid response: 'Unexpected end of input in the body'\n", "", After::retire},
      {"500 cut in its trailer fields", "HTTP/1.1 500 X\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx-a: 1\r\n", unreadable,
       "Server sent: 500 Internal Server Error\nInvalid response: 'Unexpected end of input in the body'\n", "",
       After::retire},
      {"200, connection to close", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nConnection: Close\r\n\r\nokNEXT",
       std::string("ok"), "", "NEXT", After::retire},
      {"200, close among other options",
       "HTTP/1.1 200 OK\r\nconnection: te\r\ncontent-length: 2\r\nconnection: upgrade ,close\r\n\r\nok",
       std::string("ok"), "", "", After::retire},
      {"500, connection to close",
       "HTTP/1.1 500 X\r\ncontent-length: 0\r\nconnection: close\r\n\r\nNEXT", refused,
       "Server sent: 500 Internal Server Error\n", "NEXT", After::retire},
      {"HTTP/1.0 with a length", "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nokNEXT", std::string("ok"), "", "NEXT",
       After::retire},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\ncontent-length: 2\r\nconnection: Keep-Alive\r\n\r\nokNEXT",
       std::string("ok"), "", "NEXT", After::keep},
      {"HTTP/1.0 404 with a length", "HTTP/1.0 404 Not Found\r\ncontent-length: 1\r\n\r\nxNEXT", refused,
       "Server sent: 404 Not Found\n", "NEXT", After::retire},
      {"204 with a length", "HTTP/1.1 204 No Content\r\ncontent-length: 4\r\n\r\nNEXT", refused,
       "Server sent: 204 No Content\n", "NEXT", After::keep},
      {"304 chunked", "HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\nNEXT", refused,
       "Server sent: 304 Not Modified\n", "NEXT", After::keep},
      {"204 without a length", "HTTP/1.1 204 No Content\r\n\r\nNEXT", refused, "Server sent: 204 No Content\n",
       "NEXT", After::keep},
      {"equal content lengths", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nContent-Length: 2\r\n\r\nokNEXT",
       std::string("ok"), "", "NEXT", After::keep},
      {"500 with differing content lengths",
       "HTTP/1.1 500 X\r\ncontent-length: 2\r\ncontent-length: 6\r\n\r\nokNEXT", unreadable,
       "Server sent: 500 Internal Server Error\nInvalid response: 'Differing content lengths: 2, 6'\n", "okNEXT",
       After::retire},
      {"500 with a coding after chunked", "HTTP/1.1 500 X\r\ntransfer-encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       unreadable, "Server sent: 500 Internal Server Error\nInvalid response: 'Unsupported transfer coding: chunked, gzip'\n",
       "0\r\n\r\n", After::retire},
      {"interim answer", "HTTP/1.1 100 Continue\r\ncontent-length: 4\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", refused,
       "Server sent: 100 Continue\n", "HTTP/1.1 200 OK\r\n\r\n", After::retire},
  };
  // Builds a head that is too long in total though each line is short, so the line limit in
  // Scripted is not what stops it. With a max_head of 65536, the status line's 17 bytes and 2340
  // fields of 28 bytes make 65537, the first size over the limit.
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  while (many_fields.size() <= max_head) many_fields += "x-filler: 0123456789abcdef\r\n";
  // Only the blank line is expected to be left, so the reader has to give up on the last filler
  // field, and it must count line ends to do so.
  cases.push_back({"head over the limit", many_fields + "\r\n", unreadable,
                   "Invalid response: 'Response head longer than 65536 bytes'\n", "\r\n", After::retire});
  for (const auto& c : cases) {
    Scripted io(c.answer);
    // gtest allows one stderr capture at a time, so each has to be ended by GetCapturedStderr
    // before the next begins.
    testing::internal::CaptureStderr();
    // Starts at the opposite of the expected value, so an rpc that leaves it unset fails the case.
    After after = c.after == After::keep ? After::retire : After::keep;
    const auto r = connection::rpc(io, protocol::in::Login{"me"}, &after);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(io.rest(), c.left) << c.name;
    EXPECT_EQ(after, c.after) << c.name;
    // The request does not depend on the answer, so one literal serves all rows.
    EXPECT_EQ(io.out, "GET /login/me HTTP/1.1\r\nuser-agent: q4-http/1.0\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n");
    // Pins that rpc goes from writing to reading without a call to flush, so an Http_io cannot
    // count on one.
    EXPECT_EQ(io.flushes, 0);
    // The same through a sink: the same outcome, and an error answer's body
    // never reaches the sink.
    Scripted pieces(c.answer);
    testing::internal::CaptureStderr();
    std::string body;
    after = c.after == After::keep ? After::retire : After::keep;
    const auto rs = connection::rpc(pieces, protocol::in::Login{"me"}, [&body](std::string_view p) { body += p; }, &after);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    // The sink form has no body in its result, so the two results cannot be compared directly;
    // success and error are checked apart.
    EXPECT_EQ(rs.has_value(), r.has_value()) << c.name;
    if (r) {
      // The pieces joined in order of arrival must give the body that the other form returned.
      EXPECT_EQ(body, *r) << c.name;
    } else {
      EXPECT_EQ(rs.error(), r.error()) << c.name;
    }
    // Checked for refused only: an unreadable answer, such as the cut 200 body, may have handed
    // over some pieces before the fault was found.
    if (r == refused) {
      EXPECT_EQ(body, "") << c.name;
    }
    EXPECT_EQ(pieces.rest(), c.left) << c.name;
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// The body goes to the sink in the pieces the reads give, whatever its framing.
TEST(Connection, BodyToASink) {
  // Both answers carry the same ten bytes, one counted by content-length and one split into chunks
  // of 4 and 6.
  for (const std::string answer : {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n0123456789",
                                   "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"}) {
    Scripted io(answer);
    std::vector<std::string> pieces;
    // Each piece is copied into a string, since a string_view owns nothing and its bytes may be
    // gone after the call.
    const auto r = connection::rpc(io, protocol::in::Login{"me"}, [&](std::string_view p) { pieces.emplace_back(p); });
    ASSERT_TRUE(r) << answer;
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, "0123456789") << answer;
    // Scripted gives 3 bytes a read: the counted body arrives as 3, 3, 3, 1 and the chunks as 3,
    // 1, 3, 3, so 4 pieces either way. A body collected first and passed on whole would give 1.
    EXPECT_GE(pieces.size(), 4u) << answer;  // never more than one read's bytes at a time
  }
  Scripted refused("HTTP/1.1 404 Not Found\r\n\r\n");
  testing::internal::CaptureStderr();
  // The sink fails the test if it is called at all, even with an empty piece.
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
    // Only the text between the quotes; the loop adds the words around it.
    std::string fault;
  };
  // Stops before the blank line so that rows can add their own fields, while chunked already ends
  // the head and its rows add body bytes only.
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = head + "transfer-encoding: chunked\r\n\r\n";
  // In the row cut inside a chunk, the size a promises 10 bytes and 5 are there. A trailer line
  // over max_head reads as an end of input, because read_line gives nullopt for both. Signs and 0x
  // are refused though common number parsers take them. An unsupported coding is an error even
  // with a content-length beside it, and repeated transfer-encoding fields are joined in order,
  // which gives "chunked, gzip".
  const std::vector<Cut> cases = {
      {"content length cut", head + "content-length: 400\r\n\r\n" + std::string(40, 'x'),
       "Unexpected end of input in the body"},
      {"chunked cut before the last chunk", chunked + "4\r\nabcd\r\n", "Unexpected end of input in the body"},
      {"chunked cut inside a chunk", chunked + "4\r\nabcd\r\na\r\n01234", "Unexpected end of input in the body"},
      {"chunked cut before a chunk's line end", chunked + "4\r\nabcd", "Unexpected end of input in the body"},
      {"chunked cut in its trailer fields", chunked + "4\r\nabcd\r\n0\r\nx-a: 1\r\n",
       "Unexpected end of input in the body"},
      {"chunked trailer line over the limit", chunked + "4\r\nabcd\r\n0\r\nx-a: " + std::string(max_head, 'a') + "\r\n\r\n",
       "Unexpected end of input in the body"},
      {"malformed chunk size", chunked + "zz\r\nabcd\r\n0\r\n\r\n", "Malformed chunk size: zz"},
      {"malformed content length", head + "content-length: -3\r\n\r\nabc", "Malformed content length: -3"},
      {"content length with a sign", head + "content-length: +3\r\n\r\nabc", "Malformed content length: +3"},
      {"content length in hexadecimal", head + "content-length: 0x3\r\n\r\nabc", "Malformed content length: 0x3"},
      {"empty content length", head + "content-length: \r\n\r\nabc", "Malformed content length: "},
      {"differing content lengths", head + "content-length: 3\r\ncontent-length: 4\r\n\r\nabcd",
       "Differing content lengths: 3, 4"},
      {"chunk data not followed by a line end", chunked + "4\r\nabcdXY\r\n0\r\n\r\n",
       "Chunk data not followed by a line end"},
      {"last transfer coding not chunked", head + "transfer-encoding: gzip\r\ncontent-length: 3\r\n\r\nabc",
       "Unsupported transfer coding: gzip"},
      {"chunked then another coding", head + "transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n\r\n0\r\n\r\n",
       "Unsupported transfer coding: chunked, gzip"},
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
    // Only the failure and its report are checked here; the sink ignores its pieces, as some may
    // come before the cut is noticed.
    EXPECT_FALSE(connection::rpc(pieces, protocol::in::Login{"me"}, [](std::string_view) {})) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report) << c.name;
  }
}

// A connection that holds input before a request is out of step (a late
// answer, or bytes the peer should not have sent): nothing is written on it.
TEST(Connection, InputBeforeTheRequestLeavesTheConnectionOutOfStep) {
  // The queued answer is a good one, so only the stale flag can make this exchange fail.
  Scripted io("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  io.stale = true;
  // Starts as keep, so that retire can only come from rpc.
  connection::After after = connection::After::keep;
  testing::internal::CaptureStderr();
  EXPECT_EQ(connection::rpc(io, protocol::in::Login{"me"}, &after),
            Rpc_result<std::string>(tl::unexpected(Message_switch{error::Failed_to_read_response{}})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid response: 'Unread input before the request'\n");
  EXPECT_EQ(after, connection::After::retire);
  // The check has to come before the write, or the peer could act on a request whose answer cannot
  // be told from the older input.
  EXPECT_EQ(io.out, "");
}

// A code with a known text gives both, and one without gives its digits alone.
TEST(Connection, StatusTexts) {
  EXPECT_EQ(connection::string_of_status(404), "404 Not Found");
  EXPECT_EQ(connection::string_of_status(299), "299");
}

}  // namespace
}  // namespace q4::message_switch_core
