#include "brel-idl/lib/brel_client_rpc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/exn.h"
#include "brel-idl/lib/brel_service_server.h"
#include "brel-idl/lib/test/fragments.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-base64/base64.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"
#include "testing/temp_directory.h"

namespace bc = q4::brel_client;
using q4::rpc::Call;
using q4::rpc::Response;
using q4::rpc::Value;

namespace {

using q4::test::TempDirectory;

// Whether an HTTP request (head and content-length body) has arrived whole.
bool http_request_complete(const std::string& r) {
  const auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto cl = r.find("content-length: ");
  const std::size_t n = cl == std::string::npos ? 0 : std::strtoul(r.c_str() + cl + 16, nullptr, 10);
  return r.size() >= end + 4 + n;
}

bool binary_request_complete(const std::string& r) {
  return r.size() >= 16 && r.size() >= 16 + std::strtoul(r.substr(0, 16).c_str(), nullptr, 10);
}

// A peer that takes one request and answers with fixed bytes, written in
// fragments of `fragment` bytes, then closes; with `hold`, only once the
// client has closed (or after 5 s, so that a client waiting for more fails).
struct Scripted {
  TempDirectory dir;
  std::string path;
  int lfd;
  std::string received;
  std::thread t;

  Scripted(std::string reply, std::function<bool(const std::string&)> complete, std::size_t fragment = 0,
           const std::string& name = "sock", bool hold = false)
      : path(dir.path(name)), lfd(q4::unixext::unix_listen(path, 5).release()) {
    t = std::thread([this, reply, complete, fragment, hold] {
      int c = ::accept(lfd, nullptr, nullptr);
      char buf[4096];
      while (!complete(received)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t step = fragment ? fragment : reply.size() + 1;
      for (std::size_t at = 0; at < reply.size(); at += step) {
        const std::string piece = reply.substr(at, step);
        [[maybe_unused]] auto w = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (fragment) q4::testing::wait_until_read_by_peer(c);  // each piece read on its own
      }
      if (hold) {
        pollfd p{c, POLLIN, 0};
        char b[4096];
        while (::poll(&p, 1, 5000) == 1 && ::read(c, b, sizeof b) > 0) {
        }
      }
      ::close(c);
    });
  }
  std::string wait() {
    t.join();
    return received;
  }
  ~Scripted() {
    if (t.joinable()) t.join();
    ::close(lfd);
  }
};

const Call kCall{"get_version", {Value::String("x")}};

std::string xml_ok(const Value& v) { return q4::xmlrpc::string_of_response({true, v}); }

std::string http_reply(const std::string& status_line, const std::string& body) {
  return status_line + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using q4::test::failure_of;

// The daemon's socket server with a function echoing the call's name and parameters.
std::string start_daemon_server(const std::string& path, q4::brel_service::connection_handler handler) {
  auto server = q4::brel_service::make_socket_server(path, std::move(handler));
  std::thread([server] {
    try {
      q4::brel_service::serve_forever(server);
    } catch (...) {
    }
  }).detach();
  return "file://" + path;
}

Response echo(const Call& c) {
  q4::rpc::Enum e{Value::String(c.name)};
  for (const auto& p : c.params) e.push_back(p);
  return {true, Value::Enum(e)};
}

TEST(BrelClientHttp, XmlRpcAndJsonRpcReachTheDaemonSocketServer) {
  TempDirectory dir;
  const std::string xml_url = start_daemon_server(dir.path("xml"), [](int fd) { q4::brel_service::default_raw_fn(echo, fd); });
  const Response want{true, Value::Enum({Value::String("get_version"), Value::String("x")})};
  EXPECT_EQ(bc::xml_http_rpc(std::nullopt, std::nullopt, [&] { return xml_url; }, kCall), want);

  const std::string json_url = start_daemon_server(dir.path("json"), [](int fd) {
    q4::brel_service::http_handler([](const std::string& s) { return q4::jsonrpc::call_of_string(s); },
                                   [](const Response& r) { return q4::jsonrpc::string_of_response(r); }, echo, fd);
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bc::http_rpc(
                  std::nullopt, std::nullopt, [](const Call& c) { return q4::jsonrpc::string_of_call(c); },
                  [](const std::string& s) { return q4::jsonrpc::response_of_string(s); }, [&] { return json_url; },
                  kCall),
              want);
}

TEST(BrelClientHttp, RequestHeadersAndBasicCredentials) {
  struct Case {
    const char* userinfo;
    const char* credentials;  // nullptr: no authorization header
  };
  // An escaped ":" in a user information without a raw one sends nothing either.
  const Case cases[] = {{"", nullptr},       {"alice@", nullptr},  {"alice:pa:ss@", "alice:pa:ss"},
                        {"bob:@", "bob:"}, {"u%3Ax@", nullptr}, {"a%40b:p%3Aw@", "a@b:p:w"}};
  for (const auto& c : cases) {
    // The query stays part of the socket's path.
    Scripted peer(http_reply("HTTP/1.1 200 OK", xml_ok(Value::String("one"))), http_request_complete, 0, "sock?q=1");
    const std::string url = std::string("file://") + c.userinfo + peer.path;
    EXPECT_EQ(bc::xml_http_rpc(std::string("src"), std::string("dst"), [&] { return url; }, kCall),
              (Response{true, Value::String("one")}));
    const std::string req = peer.wait();
    const std::string body = q4::xmlrpc::string_of_call(kCall);
    EXPECT_EQ(req.rfind("POST " + peer.path + " HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nUser-agent: " + bc::get_user_agent() + "\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - body.size()), body);
    const auto auth = req.find("\r\nauthorization: Basic ");
    if (c.credentials) {
      ASSERT_NE(auth, std::string::npos) << c.userinfo;
      EXPECT_NE(req.find("authorization: Basic " + q4::base64::encode(c.credentials) + "\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(auth, std::string::npos) << c.userinfo;
    }
  }
}

TEST(BrelClientHttp, ChunkedAnswersAreReadToTheFinalChunkAtAnyFragmentSize) {
  const std::string body = xml_ok(Value::String("chunked"));
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 10) {
    const std::string piece = body.substr(at, 10);
    char len[16];
    std::snprintf(len, sizeof len, "%zx", piece.size());
    chunked += std::string(len) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  for (std::size_t fragment : {1u, 2u, 3u, 7u, 0u}) {
    Scripted peer(chunked, http_request_complete, fragment);
    EXPECT_EQ(bc::xml_http_rpc(std::nullopt, std::nullopt, [&] { return "file://" + peer.path; }, kCall),
              (Response{true, Value::String("chunked")}))
        << fragment;
  }
  // A body ended by the end of input, without length or chunks.
  Scripted peer("HTTP/1.1 200 OK\r\n\r\n" + body, http_request_complete, 3);
  EXPECT_EQ(bc::xml_http_rpc(std::nullopt, std::nullopt, [&] { return "file://" + peer.path; }, kCall),
            (Response{true, Value::String("chunked")}));
}

TEST(BrelClientHttp, FailuresAndTheirTextsWithoutPasswords) {
  {
    Scripted peer(http_reply("HTTP/1.1 500 Internal Server Error", xml_ok(Value::Int(1))), http_request_complete);
    EXPECT_EQ(failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return "file://" + peer.path; }, kCall); }),
              "Unexpected HTTP response code: 500 Internal Server Error");
  }
  {
    // The body is decoded before the status is looked at.
    Scripted peer(http_reply("HTTP/1.1 500 Internal Server Error", "not xml"), http_request_complete);
    try {
      bc::xml_http_rpc({}, {}, [&] { return "file://" + peer.path; }, kCall);
      ADD_FAILURE();
    } catch (const q4::Exn& e) {
      EXPECT_EQ(std::string(e.what()).find("Unexpected HTTP response code"), std::string::npos) << e.what();
    }
  }
  {
    Scripted peer("", http_request_complete);
    const std::string url = "file://root:s3cret@" + peer.path;
    EXPECT_EQ(failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return url; }, kCall); }),
              "Failed to read HTTP response from: file://" + peer.path);
  }
  {
    // The query's values stay out of the text; the request carries them.
    Scripted peer("", http_request_complete, 0, "sock?session_id=tok-en&x");
    const std::string shown = peer.path.substr(0, peer.path.find('?')) + "?session_id=<hidden>&<hidden>";
    EXPECT_EQ(failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return "file://" + peer.path; }, kCall); }),
              "Failed to read HTTP response from: file://" + shown);
    EXPECT_EQ(peer.wait().rfind("POST " + peer.path + " HTTP/1.1\r\n", 0), 0u);
  }
  {
    Scripted peer("NOT HTTP AT ALL\r\n\r\n", http_request_complete);
    const std::string text =
        failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return "file://u:pass-word@" + peer.path; }, kCall); });
    EXPECT_EQ(text.rfind("Failed to read HTTP response from: file://" + peer.path + " (got '", 0), 0u) << text;
    // A '-' never stands in a temporary directory's random name.
    EXPECT_EQ(text.find("pass-word"), std::string::npos);
  }
  // A body cut short of its length or last chunk, or whose chunks do not
  // read, fails, though what came is a whole document.
  const std::string whole = xml_ok(Value::Int(1));
  char size[16];
  std::snprintf(size, sizeof size, "%zx", whole.size());
  for (const std::string& answer :
       {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(whole.size() + 10) + "\r\n\r\n" + whole,
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + whole + "\r\n",
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + whole +
            "\r\nzz\r\n"}) {
    Scripted peer(answer, http_request_complete);
    const std::string text = failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return "file://" + peer.path; }, kCall); });
    EXPECT_EQ(text.rfind("Failed to read HTTP response from: file://" + peer.path + " (got '", 0), 0u) << text;
  }
}

// A TCP listener on the loopback that records whether anything connected
// before stop(); a connection it takes is closed at once, so a call that
// reached it fails instead of waiting.
struct Listener {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int stop_pipe[2];
  int port = 0;
  bool connected = false;
  std::thread t;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd, 5) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0)
      std::abort();
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{lfd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) {
          connected = true;
          ::close(::accept(lfd, nullptr, nullptr));
        } else if (fds[1].revents) {
          return;
        }
      }
    });
  }
  // Whether a connection arrived; one already made is pending on the listener.
  bool stop() {
    ::close(stop_pipe[1]);
    t.join();
    pollfd p{lfd, POLLIN, 0};
    return connected || ::poll(&p, 1, 0) == 1;
  }
  ~Listener() {
    if (t.joinable()) stop();
    ::close(stop_pipe[0]);
    ::close(lfd);
  }
};

TEST(BrelClientHttp, MalformedUrlsAreRefusedBeforeAnyConnection) {
  Listener l;
  const std::string url = "http://admin:secret@127.0.0.1:" + std::to_string(l.port) + "@intended.example/RPC2";
  EXPECT_EQ(failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return url; }, kCall); }),
            "Failed to parse URI: http://intended.example/RPC2");
  const std::string bad_port = "http://127.0.0.1:" + std::to_string(l.port) + "x/";
  EXPECT_EQ(failure_of([&] { bc::json_binary_rpc({}, {}, [&] { return bad_port; }, kCall); }),
            "Failed to parse URI: " + bad_port);
  // A bad escape in a query value: the text names its key, not the value.
  const std::string bad_escape = "http://127.0.0.1:" + std::to_string(l.port) + "/RPC2?session_id=%zzsecret";
  EXPECT_EQ(failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return bad_escape; }, kCall); }),
            "Failed to parse URI: http://127.0.0.1:" + std::to_string(l.port) + "/RPC2?session_id=<bad escape>");
  // A user name holding ":" once decoded: the server would split the
  // credentials at it and read another user.
  const std::string host = "127.0.0.1:" + std::to_string(l.port);
  for (const char* userinfo : {"u%3Ax:secret@", "u%3a:@"}) {
    const std::string colon_user = "http://" + std::string(userinfo) + host + "/RPC2";
    EXPECT_EQ(failure_of([&] { bc::xml_http_rpc({}, {}, [&] { return colon_user; }, kCall); }),
              "Failed to parse URI: http://" + host + "/RPC2");
    EXPECT_EQ(failure_of([&] {
                bc::http_rpc({}, {}, [](const Call&) { return std::string("x"); },
                             [](const std::string& s) { return Response{true, Value::String(s)}; },
                             [&] { return colon_user; }, kCall);
              }),
              "Failed to parse URI: http://" + host + "/RPC2");
  }
  EXPECT_FALSE(l.stop());
}

TEST(BrelClientBinary, FrameBytesBothWays) {
  Scripted peer("0000000000000003abc", binary_request_complete, 1);
  std::string decoded;
  const Response r = bc::binary_rpc(
      std::string("a"), std::string("b"), [](const Call&) { return std::string("hello"); },
      [&](const std::string& s) {
        decoded = s;
        return Response{true, Value::String(s)};
      },
      [&] { return "file://" + peer.path; }, kCall);
  EXPECT_EQ(peer.wait(), "0000000000000005hello");
  EXPECT_EQ(decoded, "abc");
  EXPECT_EQ(r, (Response{true, Value::String("abc")}));

  const std::string answer = q4::jsonrpc::string_of_response({true, Value::Int(7)});
  char len[17];
  std::snprintf(len, sizeof len, "%016zu", answer.size());
  Scripted json_peer(len + answer, binary_request_complete);
  EXPECT_EQ(bc::json_binary_rpc({}, {}, [&] { return "file://" + json_peer.path; }, kCall),
            (Response{true, Value::Int(7)}));
  const std::string req = json_peer.wait();
  EXPECT_EQ(q4::jsonrpc::call_of_string(req.substr(16)), kCall);
  EXPECT_EQ(std::strtoul(req.substr(0, 16).c_str(), nullptr, 10), req.size() - 16);
}

TEST(BrelClientBinary, ShortOrMalformedFrames) {
  const auto run = [](const std::string& reply) {
    Scripted peer(reply, binary_request_complete);
    bc::binary_rpc({}, {}, [](const Call&) { return std::string("x"); },
                   [](const std::string& s) { return Response{true, Value::String(s)}; },
                   [&] { return "file://" + peer.path; }, kCall);
  };
  EXPECT_THROW(run("00000000"), q4::End_of_file);
  EXPECT_THROW(run("0000000000000009abc"), q4::End_of_file);
  EXPECT_EQ(failure_of([&] { run("00000000000000x3abc"); }), "int_of_string");
  EXPECT_THROW(run("9999999999999999"), bc::Response_too_large);  // no huge buffer up front
}

std::string chunked_text(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    char len[16];
    std::snprintf(len, sizeof len, "%zx", std::min(piece, body.size() - at));
    out += std::string(len) + "\r\n" + body.substr(at, piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string binary_frame(const std::string& body) {
  char len[17];
  std::snprintf(len, sizeof len, "%016zu", body.size());
  return len + body;
}

// What an rpc over a peer answering `reply` gives: the answer's length, or
// the text of what it raised.
std::string outcome(bool binary, const std::string& reply, bool hold = false) {
  Scripted peer(reply, binary ? binary_request_complete : http_request_complete, 0, "sock", hold);
  const auto identity = [](const std::string& s) { return Response{true, Value::String(s)}; };
  const auto encode = [](const Call&) { return std::string("x"); };
  try {
    const Response r = binary ? bc::binary_rpc({}, {}, encode, identity, [&] { return "file://" + peer.path; }, kCall)
                              : bc::http_rpc({}, {}, encode, identity, [&] { return "file://" + peer.path; }, kCall);
    return std::to_string(r.contents.as_string().size());
  } catch (...) {
    return q4::exn_text(std::current_exception());
  }
}

// An answer is held to max_response_length(): one announcing more is refused
// before its body is read (the peer holds the connection open), one growing
// past it without a length as it passes it.
TEST(BrelClientBounds, AnswersOverTheLimitAreRefused) {
  q4::test::SettingGuard<std::int64_t> limit(bc::max_response_length(), 1000);
  const std::string full(1000, 'a'), over(1001, 'a');
  const std::string refused = "Brel_client.Response_too_large(1001, 1000)";
  EXPECT_EQ(outcome(false, "HTTP/1.1 200 OK\r\ncontent-length: 1001\r\n\r\n", true), refused);
  EXPECT_EQ(outcome(false, "HTTP/1.1 200 OK\r\ncontent-length: 99999999999\r\n\r\n", true),
            "Brel_client.Response_too_large(99999999999, 1000)");
  EXPECT_EQ(outcome(false, http_reply("HTTP/1.1 200 OK", over)), refused);
  EXPECT_EQ(outcome(true, "0000000000001001", true), refused);
  EXPECT_EQ(outcome(true, "9999999999999999", true), "Brel_client.Response_too_large(9999999999999999, 1000)");
  // Without a length: refused once the bytes received pass the limit.
  EXPECT_NE(outcome(false, "HTTP/1.1 200 OK\r\n\r\n" + over).find("Brel_client.Response_too_large("), std::string::npos);
  EXPECT_NE(outcome(false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_text(over, 100), true)
                .find("Brel_client.Response_too_large("),
            std::string::npos);
  // Up to the limit, every form reads.
  EXPECT_EQ(outcome(false, http_reply("HTTP/1.1 200 OK", full)), "1000");
  EXPECT_EQ(outcome(false, "HTTP/1.1 200 OK\r\n\r\n" + full), "1000");
  EXPECT_EQ(outcome(false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_text(full, 100)), "1000");
  EXPECT_EQ(outcome(true, binary_frame(full)), "1000");
}

// Interim answers (1xx but 101) before the final one are passed over, also
// when they arrive together with it; more than 16 are refused.
TEST(BrelClientHttp, InterimAnswersArePassedOver) {
  const std::string final_answer = http_reply("HTTP/1.1 200 OK", "abc");
  const auto interims = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i % 2 ? "HTTP/1.1 102 Processing\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    return out;
  };
  EXPECT_EQ(outcome(false, interims(1) + final_answer), "3");
  EXPECT_EQ(outcome(false, "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" + final_answer), "3");
  EXPECT_EQ(outcome(false, interims(16) + final_answer), "3");
  const std::string refused = outcome(false, interims(17) + final_answer);
  EXPECT_NE(refused.find("Failed to read HTTP response from: file://"), std::string::npos) << refused;
  EXPECT_NE(refused.find(" (got 'too many interim answers')"), std::string::npos) << refused;
  // An interim answer and then the end of input: no answer.
  EXPECT_NE(outcome(false, interims(2)).find("Failed to read HTTP response from: file://"), std::string::npos);
  // 101 ends the exchange: it is no interim answer.
  EXPECT_EQ(outcome(false, "HTTP/1.1 101 Switching Protocols\r\n\r\n" + final_answer),
            "Failure(\"Unexpected HTTP response code: 101 Switching Protocols\")");
  // The XML variant decodes the final answer's body, read in any fragments.
  const std::string xml = interims(2) + http_reply("HTTP/1.1 200 OK", xml_ok(Value::String("final")));
  for (std::size_t fragment : {1u, 5u, 0u}) {
    Scripted peer(xml, http_request_complete, fragment);
    EXPECT_EQ(bc::xml_http_rpc({}, {}, [&] { return "file://" + peer.path; }, kCall),
              (Response{true, Value::String("final")}))
        << fragment;
  }
}

// A large legitimate answer still reads under the default bound.
TEST(BrelClientBounds, LargeAnswersRead) {
  const std::string big(32 << 20, 'b');
  EXPECT_EQ(outcome(false, http_reply("HTTP/1.1 200 OK", big)), std::to_string(big.size()));
  EXPECT_EQ(outcome(true, binary_frame(big)), std::to_string(big.size()));
}

TEST(BrelClient, SplitColon) {
  EXPECT_EQ(bc::split_colon("a:b:c"), (std::pair<std::string, std::optional<std::string>>{"a", "b:c"}));
  EXPECT_EQ(bc::split_colon("abc"), (std::pair<std::string, std::optional<std::string>>{"abc", std::nullopt}));
}

}  // namespace
