#include "brel-idl/lib/open_uri.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/failure.h"
#include "testing/temp_directory.h"

namespace ou = q4::open_uri;

namespace {

std::string failure_of(const std::string& uri) {
  return q4::test::failure_of([&] { return ou::endpoint_of_uri(uri); });
}

TEST(OpenUri, EndpointsAndFailureTexts) {
  EXPECT_EQ(ou::endpoint_of_uri("http://example.org/a/b"), ou::endpoint(ou::Tcp{"example.org", 80}));
  EXPECT_EQ(ou::endpoint_of_uri("http://u:p@example.org:8080/x?y"), ou::endpoint(ou::Tcp{"example.org", 8080}));
  EXPECT_EQ(ou::endpoint_of_uri("file:///var/run/message-switch/sock"),
            ou::endpoint(ou::Unix_path{"/var/run/message-switch/sock"}));
  EXPECT_EQ(ou::endpoint_of_uri("file:///tmp/s?x=1"), ou::endpoint(ou::Unix_path{"/tmp/s?x=1"}));

  struct Case {
    const char* uri;
    const char* text;
  };
  const Case cases[] = {
      {"https://example.org/", "Unsupported URI scheme: https"},
      {"HTTP://example.org/", "Unsupported URI scheme: HTTP"},
      {"/var/run/sock", "Failed to parse URI: /var/run/sock"},
      {"http:///x", "Failed to parse host and port from URI: http:///x"},
      {"http://root:secret@/x", "Failed to parse host and port from URI: http:///x"},
      {"ht tp://root:secret@h/x", "Failed to parse URI: ht tp://h/x"},
      // Query and fragment values stay out of the texts; a bad escape in one
      // is named with its key.
      {"http://h:8a/RPC2?session_id=secret#f", "Failed to parse URI: http://h:8a/RPC2?<hidden>"},
      {"http://h/RPC2?a=1&session_id=%zzsecret",
       "Failed to parse URI: http://h/RPC2?a=<hidden>&session_id=<bad escape>"},
      {"http://root:secret@/x?session_id=s", "Failed to parse host and port from URI: http:///x?session_id=<hidden>"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.uri), c.text) << c.uri;
}

// An authority is the whole text between "//" and the first of "/?#": a port
// is digits only, a host a name or a bracketed IPv6 address, at most one "@".
// Anything else is refused before a socket is made, with the credentials
// hidden, instead of being cut where a reader stops and sent elsewhere.
TEST(OpenUri, OneAuthorityRule) {
  struct Accepted {
    const char* uri;
    ou::endpoint want;
  };
  const Accepted accepted[] = {
      {"http://h:/x", ou::Tcp{"h", 80}},
      {"http://h?x=1", ou::Tcp{"h", 80}},
      {"http://h#f", ou::Tcp{"h", 80}},
      {"http://my-host.example_1~:08080", ou::Tcp{"my-host.example_1~", 8080}},
      {"http://u%3Ax:p%40ss@h:65535/x", ou::Tcp{"h", 65535}},
      {"http://u:p:q@[::1]:81/x", ou::Tcp{"::1", 81}},
      {"file://u:p@/tmp/s?x=1", ou::Unix_path{"/tmp/s?x=1"}},
      {"file:/tmp/s", ou::Unix_path{"/tmp/s"}},
      {"file://localhost/tmp/s", ou::Unix_path{"/tmp/s"}},
  };
  for (const auto& c : accepted) EXPECT_EQ(ou::endpoint_of_uri(c.uri), c.want) << c.uri;

  const char* const refused[] = {
      "http://h:8a/",        "http://h:8080abc/", "http://h:1e3/",   "http://h:+80/",  "http://h:0x50/",
      "http://h:65536/",     "http://h:80:80/",   "http://h h/",     "http://h%41/",   "http://h!/",
      "http://[::1/",        "http://[::1]x/",    "http://[::g]/",   "http://[::1]:x", "http://[]/",
      "file://h:x/tmp/s",    "http://127.0.0.1%00.x:8080/",
  };
  for (const char* uri : refused) EXPECT_EQ(failure_of(uri), std::string("Failed to parse URI: ") + uri) << uri;

  // The credentials stay out of the texts, up to the last "@".
  const std::pair<std::string, std::string> hidden[] = {
      {"http://u:secret@w@h/", "http://h/"},
      {"http://admin:secret@127.0.0.1:1@intended.example/RPC2", "http://intended.example/RPC2"},
      {"http://u:se/cret@h:1/", "http://h:1/"},
      {"http://u:secret@h:x/", "http://h:x/"},
      {"file://u:secret@w@/tmp/s", "file:///tmp/s"},
      {"//u:secret@h/", "h/"},
      {"http:\\\\u:secret@h/", "http:\\\\h/"},
      // A password's raw "?" leaves the rest of it in the query.
      {"http://u:80?x=%zz-secret@h/", "http://<hidden>"},
  };
  for (const auto& [uri, shown] : hidden) EXPECT_EQ(failure_of(uri), "Failed to parse URI: " + shown) << uri;
  // Without an authority the "@" is in the path, and is cut all the same.
  for (const char* uri : {"http:/u:secret@h/", "http:u:secret@h/"})
    EXPECT_EQ(failure_of(uri), std::string("Failed to parse host and port from URI: http:") +
                                   (uri[5] == '/' ? "/" : "") + "h/")
        << uri;
  const std::string nul("http://127.0.0.1\0.x:8080/", 25);
  EXPECT_EQ(failure_of(nul), "Failed to parse URI: " + nul);
}

// A listening socket answering "hello" to each connection it accepts, once.
struct Peer {
  int fd = -1;
  std::thread t;
  void serve_once() {
    t = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        [[maybe_unused]] auto n = ::send(c, "hello", 5, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Peer() {
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(OpenUri, FileUriReachesUnixSocketAndClosesItWhateverHappens) {
  q4::test::TempDirectory dir;
  const std::string path = dir.path("sock");
  Peer p;
  p.fd = q4::unixext::unix_listen(path, 5).release();
  p.serve_once();

  int seen = -1;
  EXPECT_EQ(ou::with_open_uri("file://" + path, [&](int fd) {
              seen = fd;
              return read_all(fd);
            }),
            "hello");
  // The peer is joined first: the sanitizers' runtime opens and closes a
  // pipe in a thread that ends, which could take the number just freed.
  p.t.join();
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);

  p.serve_once();
  EXPECT_THROW(ou::with_open_uri("file://" + path,
                                 [&](int fd) {
                                   seen = fd;
                                   throw q4::Not_found();
                                 }),
               q4::Not_found);
  p.t.join();
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);

  try {
    ou::with_open_uri("file://" + dir.path("missing"), [](int) {});
    ADD_FAILURE();
  } catch (const q4::Unix_error& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

// A file URI's query stays part of its socket path; a path the system refuses
// before connecting (too long, a zero byte) is named in the Unix_error as
// failure texts show URLs, without its query and fragment values.
TEST(OpenUri, RefusedSocketPathsShowNoQueryValues) {
  const std::string dir = "/tmp/" + std::string(100, 'd');
  struct Case {
    std::string uri;
    int err;
    std::string arg;
  };
  const Case cases[] = {
      {"file://" + dir + "?session_id=secret", ENAMETOOLONG, dir + "?session_id=<hidden>"},
      {"file://" + dir + "?secret&a=", ENAMETOOLONG, dir + "?<hidden>&a="},
      {"file:///tmp/s%00x?session_id=secret", EINVAL, std::string("/tmp/s") + '\0' + "x?session_id=<hidden>"},
  };
  for (const auto& c : cases) {
    try {
      ou::with_open_uri(c.uri, [](int) { ADD_FAILURE(); });
      ADD_FAILURE() << c.uri;
    } catch (const q4::Unix_error& e) {
      EXPECT_EQ(e.err(), c.err) << c.uri;
      EXPECT_EQ(e.arg(), c.arg) << c.uri;
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(OpenUri, HttpUriConnectsToHostAndPort) {
  Peer p;
  p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(p.fd, 5), 0);
  const int port = ntohs(a.sin_port);
  p.serve_once();
  EXPECT_EQ(ou::with_open_uri("http://localhost:" + std::to_string(port) + "/path/is/ignored", read_all), "hello");
  p.t.join();
  p.serve_once();
  EXPECT_EQ(ou::open_tcp(read_all, "127.0.0.1", port), "hello");
}

}  // namespace
