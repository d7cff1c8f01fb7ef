/*
 * Drives the client's response parsers and its rpc call against a peer that plays back prepared
 * bytes. One table gives, for each wire text, what the line-by-line parser and the fast parser
 * return, as the two differ in how they split a status line and in how much header they accept.
 * The later tests cover the raising forms of the parsers, several exchanges on one connection, and
 * the exceptions that rpc makes of a status code or of a missing response. What stays unread on
 * the descriptor matters as much as the parsed value, since the body belongs to the caller.
 */
#include "http-svr/http_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "http-svr/test/log_capture.h"
#include "http-svr/test/peer.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http_client {
namespace {

using http::response::t;
using http_svr::test::kFragmentSizes;
using http_svr::test::LogCapture;
using http_svr::test::Peer;

// The fields are given by position, so this depends on their order in the response type: version,
// frame flag, code, message, length, task, headers, body. The body is nullopt because the parsers
// leave it on the descriptor.
t ok(std::string message, http::pairs headers = {}, std::optional<std::int64_t> length = std::nullopt,
     std::optional<std::string> task = std::nullopt) {
  return t{"1.1", false, "200", std::move(message), length, std::move(task), std::move(headers), std::nullopt};
}

// Each line is five bytes and parses to the pair a and 1, so 256 of them take 1280 bytes.
std::string lines(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "a:1\r\n";
  return s;
}

struct ParseCase {
  const char* name;
  std::string wire;              // the header as the server sends it (a body may follow)
  // nullopt means that response_of_fd must report no response, without raising.
  std::optional<t> slow, fast;   // what each parser gives
  // False for the inputs that stop early, where the added bytes would change the case: an empty
  // wire would become a line reading BODY.
  bool body_follows = true;      // the peer sends "BODY" after the header
};

// The slow parser drops the CR and joins the reason phrase with single spaces, while the fast one
// keeps the text after the code as it came, CR included. The length limit counts the CR but not
// the LF: "x:" with 1021 bytes and the CR makes 1024, which the slow parser takes, and one more is
// refused. It likewise takes 256 header lines but not 257.
const ParseCase kParses[] = {
    {"reason phrase", "HTTP/1.1 200 OK\r\n\r\n", ok("OK"), ok("OK\r")},
    {"no reason phrase", "HTTP/1.1 200\r\n\r\n", t{"1.1", false, "200", "", {}, {}, {}, {}}, std::nullopt},
    {"long reason phrase", "HTTP/1.0 404 Not  Found\r\n\r\n", t{"1.0", false, "404", "Not Found", {}, {}, {}, {}},
     t{"1.0", false, "404", "Not  Found\r", {}, {}, {}, {}}},
    {"framed", "FRAME 000000000019HTTP/1.1 200 OK\r\n\r\n", ok("OK"), ok("OK\r")},
    {"colon in a value", "HTTP/1.1 200 OK\r\nX-Time: 10:20\r\n\r\n", ok("OK", {{"", ""}}), ok("OK\r", {{"x-time", "10:20"}})},
    {"content length and task", "HTTP/1.1 200 OK\r\nContent-Length:  12 \r\nTask-Id: t1\r\n\r\n",
     ok("OK", {}, 12, "t1"), ok("OK\r", {}, 12, "t1")},
    {"later length wins", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n", ok("OK", {}, 2),
     ok("OK\r", {}, 2)},
    {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", std::nullopt, std::nullopt},
    {"headers last first", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\n\r\n", ok("OK", {{"x-b", "2"}, {"x-a", "1"}}),
     ok("OK\r", {{"x-b", "2"}, {"x-a", "1"}})},
    {"not HTTP", "ICY 200 OK\r\n\r\n", std::nullopt, std::nullopt},
    {"no version slash", "HTTP1.1 200 OK\r\n\r\n", std::nullopt, std::nullopt},
    {"single word", "HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},
    {"nothing at all", "", std::nullopt, std::nullopt, false},
    {"closed inside a line", "HTTP/1.1 200 OK\r\nX-A: 1", std::nullopt, std::nullopt, false},
    {"closed after a line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", ok("OK", {{"x-a", "1"}}), std::nullopt, false},
    {"256 header lines", "HTTP/1.1 200 OK\r\n" + lines(256) + "\r\n",
     ok("OK", http::pairs(256, {"a", "1"})), std::nullopt},
    {"257 header lines", "HTTP/1.1 200 OK\r\n" + lines(257) + "\r\n", std::nullopt, std::nullopt},
    {"1024-byte line", "HTTP/1.1 200 OK\r\nx:" + std::string(1021, 'v') + "\r\n\r\n",
     ok("OK", {{"x", std::string(1021, 'v')}}), std::nullopt},
    {"1025-byte line", "HTTP/1.1 200 OK\r\nx:" + std::string(1022, 'v') + "\r\n\r\n", std::nullopt, std::nullopt},
};

// On a socket the line-by-line parser peeks and takes whole lines; on a pipe
// it reads byte by byte. Both must see the same responses.
TEST(ResponseParsers, BothParsersAtEveryFragmentSize) {
  for (const auto& c : kParses) {
    for (auto [fast, kind] : {std::pair{false, Peer::socket}, {false, Peer::pipe}, {true, Peer::socket}}) {
      const std::optional<t>& want = fast ? c.fast : c.slow;
      for (std::size_t fragment : kFragmentSizes) {
        Peer p(kind);
        p.send(c.wire + (c.body_follows ? "BODY" : ""), fragment);
        EXPECT_EQ(response_of_fd(p.fd(), fast), want) << c.name << (fast ? " fast " : " slow ") << fragment;
        // After a successful parse the descriptor must stand exactly at the body, so a parser that
        // reads ahead fails here. What a failed parse leaves behind is not checked.
        if (want && c.body_follows) {
          EXPECT_EQ(p.rest(), "BODY") << c.name;
        }
      }
    }
  }
}

TEST(ResponseParsers, FailuresInside) {
  {
    Peer p;
    // The second line has no newline before the peer ends, so the first call takes the status line
    // and the second meets the end of file inside a line.
    p.send("HTTP/1.1 200 OK\r\nX-A");
    (void)input_line_fd(p.fd());
    EXPECT_THROW(input_line_fd(p.fd()), Http_header_truncated);
    // The call that raised has already consumed "X-A", so this one finds a bare end of file and
    // returns an empty line.
    EXPECT_EQ(input_line_fd(p.fd()), "");
  }
  // Must exist before the parsers run, as the line checked after the loop is logged by them.
  LogCapture log;
  for (bool fast : {false, true}) {
    Peer p;
    p.send("HTTP1.1 200 OK\r\n\r\n");
    try {
      fast ? response_of_fd_exn(p.fd()) : response_of_fd_exn_slow(p.fd());
      ADD_FAILURE();
    } catch (const Parse_error& e) {
      // The exception carries just the first word of the line; the whole status line goes to the
      // log.
      EXPECT_EQ(e.args()[0], ExnArg::text("Failed to parse HTTP1.1"));
    }
  }
  EXPECT_TRUE(log.saw("Failed to parse HTTP response status line [HTTP1.1 200 OK"));
  Peer p;
  p.send("  \r\n");
  try {
    response_of_fd_exn_slow(p.fd());
    ADD_FAILURE();
  } catch (const Parse_error& e) {
    // Blanks alone give no words to parse. The CR shows up in the text because the line reader
    // strips only the LF.
    EXPECT_EQ(e.args()[0], ExnArg::text("Expected initial header [  \r]"));
  }
  EXPECT_THROW(response_of_fd(-1), Unix_error);  // a failing read is not "no response"
  EXPECT_THROW(response_of_fd(-1, true), Unix_error);
}

http::request::t probe() { return http::request::make(http::Post{}, "/", "test/1", {.body = "<x/>"}); }

TEST(Rpc, KeepAliveExchangesLeaveEachBodyForTheCaller) {
  for (bool fast : {false, true}) {
    Peer p;
    p.send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst" "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecond",
           1 << 20, false);
    // Both responses are waiting before the first call, so a client that read past the first
    // header would take bytes of its body or of the second response.
    p.join();
    for (const char* want : {"first", "second"}) {
      // The callback reads exactly content_length bytes, five and then six, which leaves the
      // descriptor at the start of the next response.
      std::string body = rpc(
          p.fd(), probe(),
          [](t r, int fd) { return unixext::really_read_string(fd, static_cast<std::size_t>(*r.content_length)); }, fast);
      EXPECT_EQ(body, want);
    }
    // The value is that of the latest response, the six bytes of "second".
    EXPECT_EQ(last_content_length(), 6);
    std::string one = http::request::to_wire_string(probe());
    EXPECT_EQ(p.written(), one + one);
  }
}

TEST(Rpc, StatusCodes) {
  const std::string text = http::request::to_string(probe());
  struct Case {
    std::string status;
    std::function<void(const std::exception_ptr&)> check;
  };
  // The code is captured by value because it is a parameter that ends with this call; the request
  // text outlives all the checks and is held by reference.
  auto http_error = [&](const char* code) {
    return [&text, code](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const Http_error& x) {
        EXPECT_EQ(x.args(), (std::vector<ExnArg>{ExnArg::text(code), ExnArg::text(text)}));
      } catch (...) {
        ADD_FAILURE() << code;
      }
    };
  };
  auto rejected = [&](std::string carried) {
    return [carried](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const Http_request_rejected& x) {
        EXPECT_EQ(x.args()[0], ExnArg::text(carried));
      } catch (...) {
        ADD_FAILURE() << carried;
      }
    };
  };
  // 401, 403 and 500 become Http_error with the code and the request text. Other codes, 204 among
  // them, become Http_request_rejected with the code before the text. A response that is missing
  // or does not parse has no code to show, so the text stands alone.
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", http_error("401")},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", http_error("403")},
      {"HTTP/1.1 500 Internal Error\r\n\r\n", http_error("500")},
      {"HTTP/1.1 404 Not Found\r\n\r\n", rejected("404: " + text)},
      {"HTTP/1.1 204 No Content\r\n\r\n", rejected("204: " + text)},
      {"", rejected(text)},
      {"HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\n", rejected(text)},
  };
  for (const auto& c : cases) {
    for (bool fast : {false, true}) {
      Peer p;
      p.send(c.status);
      try {
        rpc(p.fd(), probe(), [](t, int) { return 0; }, fast);
        ADD_FAILURE() << c.status;
      } catch (...) {
        // Catching everything here lets the check report an unexpected exception type as a failure
        // of this case, and the loop goes on.
        c.check(std::current_exception());
      }
    }
  }
}

}  // namespace
}  // namespace q4::http_client
