// The real q4d binary on its Unix-domain socket: readiness, answers, and what
// it does with bad requests while it keeps serving others.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/temp_directory.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stream socket connected to path; -1 on failure.
int connect_to(const std::string& path) {
  try {
    return q4::unixext::unix_connect(path).release();
  } catch (const q4::Unix_error&) {
    return -1;
  }
}

// Everything the peer sends until it closes (or 10 s pass).
std::string read_all(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Daemon : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::vector<std::string> base_args() {
    return {"q4d", "--config=" + dir_ + "/q4d.conf", "--config-dir=" + dir_ + "/q4d.conf.d"};
  }

  // Runs the binary to completion, capturing its output.
  Outcome run(std::vector<std::string> args) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(Q4D_BINARY, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  }

  // Starts the daemon on a socket under the test directory and waits for
  // READY=1 on a notify socket; the socket must exist by then.
  void start() {
    const std::string notify = dir_ + "/notify";
    const int nfd = q4::unixext::unix_datagram(notify).release();
    ASSERT_GE(nfd, 0);
    socket_ = dir_ + "/run/q4d";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
      ::setenv("Q4D_TEST_SOCKET_PATH", socket_.c_str(), 1);
      ::setenv("Q4D_TEST_FLAG_DIRECTORY", (dir_ + "/flags").c_str(), 1);
      ::setenv("Q4D_TEST_DBV_FILE", (dir_ + "/dbv").c_str(), 1);
      std::freopen((dir_ + "/daemon.err").c_str(), "w", stderr);
      auto args = base_args();
      args.push_back("--use-switch=false");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(Q4D_BINARY, argv.data());
      ::_exit(127);
    }
    timeval tv{20, 0};
    ::setsockopt(nfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256] = {};
    const ssize_t n = ::recv(nfd, buf, sizeof buf - 1, 0);
    ::close(nfd);
    ASSERT_GT(n, 0) << read_file(dir_ + "/daemon.err");
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
    EXPECT_EQ(::access(socket_.c_str(), F_OK), 0);
  }

  // One exchange: sends `request` in one piece and reads until close.
  std::string exchange(const std::string& request) {
    const int fd = connect_to(socket_);
    if (fd < 0) return "<connect failed>";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
  }

  static std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string xml_call(const std::string& method, const std::string& params) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
           "</params></methodCall>";
  }
  static std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }

  q4::test::TempDirectory tmp_{"q4d-test"};
  std::string dir_ = tmp_.dir();
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(Daemon, VersionHelpAndBadCommandLine) {
  auto version = run({"q4d", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "7.0.1\n");
  auto help = run({"q4d", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, read_file(Q4D_TEST_DATA "/q4d_help.txt"));
  auto bad = run({"q4d", "--no-such-option"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Failed to parse command-line arguments\n"), std::string::npos) << bad.err;
}

TEST_F(Daemon, AnswersOnItsSocket) {
  std::ofstream(dir_ + "/dbv") << "2019.0101\n";
  start();
  const std::string answer = exchange(post(xml_call("get_version", "<param><value>dbg</value></param>")));
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(answer.find("user-agent: q4d\r\n"), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer),
            "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>Status</name>"
            "<value>Success</value></member><member><name>Value</name><value>2019.0101</value></member></struct>"
            "</value></param></params></methodResponse>");
  const std::string editions = body_of(exchange(post(xml_call("get_editions", "<param><value>dbg</value></param>"))));
  EXPECT_NE(editions.find("<member><name>title</name><value>argon-cloud</value></member>"), std::string::npos);
  const std::string applied = body_of(exchange(post(xml_call(
      "apply_edition",
      "<param><value>dbg</value></param><param><value>slate</value></param><param><value><struct></struct></value></param>"))));
  EXPECT_NE(applied.find("<member><name>edition_name</name><value>cobalt-per-socket</value></member>"),
            std::string::npos)
      << applied;
  const std::string refused = body_of(exchange(post(xml_call(
      "apply_edition",
      "<param><value>dbg</value></param><param><value>Zinc</value></param><param><value><struct></struct></value></param>"))));
  EXPECT_NE(refused.find("<value>Failure</value>"), std::string::npos) << refused;
  EXPECT_NE(refused.find("<value>Invalid_edition</value><value>Zinc</value>"), std::string::npos) << refused;
}

TEST_F(Daemon, BadRequestsAreClosedWhileOthersAreServed) {
  start();
  // A slow client that never finishes its head stays open in the background.
  const int slow = connect_to(socket_);
  ASSERT_GE(slow, 0);
  ::send(slow, "POST / HTTP/1.1\r\nContent-Le", 27, MSG_NOSIGNAL);

  const std::string get = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << get;
  EXPECT_EQ(body_of(get), "");
  struct Case {
    const char* name;
    std::string request;
  };
  const Case closed[] = {
      {"garbage", "\x01\x02garbage\r\n\r\n"},
      {"no content-length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n" + xml_call("get_version", "")},
      {"oversized content-length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nxx"},
      {"negative content-length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nxx"},
      {"undecodable body", post("<methodCall><oops")},
      {"unknown method", post(xml_call("set_edition", "<param><value>dbg</value></param>"))},
  };
  for (const auto& c : closed) EXPECT_EQ(exchange(c.request), "") << c.name;

  const std::string ok = exchange(post(xml_call("get_version", "<param><value>dbg</value></param>")));
  EXPECT_EQ(ok.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  ::close(slow);
}

// A system logger that stops reading holds up neither start-up nor service:
// with the logger's queue full before the daemon starts, the daemon becomes
// ready on its socket and answers; once the logger reads again, the daemon's
// records reach it, the first telling how many were lost meanwhile.
//
// The queue is full when a fresh socket cannot send to it: one socket alone
// may first fill its own send buffer (where the queue is longer than that
// buffer's worth of small datagrams), so fresh sockets fill it in turn until
// the first send of one fails. Their datagrams stay queued once they close.
TEST_F(Daemon, StartsAndServesUnderAStalledSystemLogger) {
  const std::string log_path = dir_ + "/log";
  const q4::unixext::Fd logger = q4::unixext::unix_datagram(log_path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", log_path.c_str());
  bool full = false;
  int queued = 0;
  for (int fillers = 0; !full && fillers < 64; ++fillers) {
    const q4::unixext::Fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    int sent = 0;
    while (::send(filler.get(), "fill", 4, MSG_DONTWAIT | MSG_NOSIGNAL) == 4) ++sent;
    ASSERT_EQ(errno, EAGAIN);
    full = sent == 0;
    queued += sent;
  }
  ASSERT_TRUE(full) << "the logger's queue still takes datagrams after " << queued;
  ASSERT_GT(queued, 0);
  ::setenv("Q4D_TEST_SYSLOG_PATH", log_path.c_str(), 1);
  const auto unset = q4::defer([] { ::unsetenv("Q4D_TEST_SYSLOG_PATH"); });
  start();
  const std::string ordinary = post(xml_call("get_version", "<param><value>dbg</value></param>"));
  EXPECT_EQ(exchange(ordinary).substr(0, 15), "HTTP/1.1 200 OK");

  char buf[65536];
  while (::recv(logger.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(exchange(ordinary).substr(0, 15), "HTTP/1.1 200 OK");
  timeval tv{10, 0};
  ::setsockopt(logger.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next_record = [&] {
    const ssize_t n = ::recv(logger.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<none>");
  };
  const std::string lost = next_record();
  EXPECT_TRUE(lost.starts_with("<" + std::to_string(LOG_LOCAL5 | LOG_WARNING) + ">")) << lost;
  EXPECT_TRUE(lost.find(" q4d: ") != std::string::npos && lost.ends_with(" log records lost")) << lost;
  const std::string record = next_record();
  EXPECT_TRUE(record.starts_with("<")) << record;
  EXPECT_NE(record.find(" q4d: ["), std::string::npos) << record;
}

// A figure of /proc/<pid>/status ("VmRSS:", "VmHWM:") in kB; -1 when absent.
long status_kb(pid_t pid, const std::string& key) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string name; status >> name;) {
    long value = -1;
    if (name == key && status >> value) return value;
  }
  return -1;
}

// A body of 16 MiB - 1 bytes: get_version with `params` made of `item`
// repeated (blanks make up the rest).
std::string largest_body(const std::string& open, const std::string& item, const std::string& close) {
  const std::size_t size = (std::size_t{16} << 20) - 1;
  std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>get_version</methodName><params>" + open;
  const std::string tail = close + "</params></methodCall>";
  const std::size_t items = (size - body.size() - tail.size()) / item.size();
  for (std::size_t i = 0; i < items; ++i) body += item;
  body.append(size - body.size() - tail.size(), ' ');
  return body + tail;
}

// Fifty connections at once each send a body of the largest size (a long
// text, empty values, empty parameters in turn) while ordinary calls go on:
// every ordinary call is answered, the daemon's peak stays under 256 MiB,
// and its resident memory comes back to within 16 MiB of where it was.
// Under AddressSanitizer, whose allocator keeps what it frees and whose
// shadow memory counts as resident, four connections are sent and the
// answers alone are checked.
TEST_F(Daemon, ManyLargestRequestsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kConnections = 4;
  constexpr bool kMemory = false;
#else
  constexpr int kConnections = 50;
  constexpr bool kMemory = true;
#endif
  std::ofstream(dir_ + "/dbv") << "2019.0101\n";
  start();
  const std::string ordinary = post(xml_call("get_version", "<param><value>dbg</value></param>"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(ordinary).substr(0, 15), "HTTP/1.1 200 OK");
  const long baseline = status_kb(pid_, "VmRSS:");
  const std::string large[] = {
      post(largest_body("<param><value>", std::string(4096, 'x'), "</value></param>")),
      post(largest_body("<param><value><array><data>", "<value></value>", "</data></array></value></param>")),
      post(largest_body("", "<param><value/></param>", "")),
  };

  std::atomic<bool> done{false};
  std::atomic<int> calls{0}, answered{0};
  std::thread caller([&] {
    while (!done) {
      ++calls;
      answered += exchange(ordinary).starts_with("HTTP/1.1 200 OK");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing, not waiting
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c)
    clients.emplace_back([&, c] {
      const int fd = connect_to(socket_);
      if (fd < 0) return;
      for (std::string_view rest = large[c % 3]; !rest.empty();) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // closed unanswered
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      read_all(fd);
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  done = true;
  caller.join();
  EXPECT_GT(calls, 0);
  EXPECT_EQ(answered, calls.load());
  if (kMemory) {
    EXPECT_LT(status_kb(pid_, "VmHWM:"), 256 * 1024);
    long resident = 0;
    EXPECT_TRUE(q4::test::wait_until([&] { return (resident = status_kb(pid_, "VmRSS:")) < baseline + 16 * 1024; }))
        << resident << " kB resident, " << baseline << " kB before";
  }
  EXPECT_EQ(exchange(ordinary).substr(0, 15), "HTTP/1.1 200 OK");
}

// Connections that announce large bodies and send nothing more (16 MiB and
// 8 MiB, then forty more of 8 MiB) hold no room: ordinary calls are answered
// at once.
TEST_F(Daemon, AnnouncedBodiesThatNeverComeHoldNothing) {
  std::ofstream(dir_ + "/dbv") << "2019.0101\n";
  start();
  const std::string ordinary = post(xml_call("get_version", "<param><value>dbg</value></param>"));
  std::vector<int> silent;
  for (std::size_t length : {std::size_t{16} << 20, std::size_t{8} << 20})
    for (int i = 0; i < (length == std::size_t{16} << 20 ? 1 : 41); ++i) {
      const int fd = connect_to(socket_);
      ASSERT_GE(fd, 0);
      const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      silent.push_back(fd);
    }
  for (int fd : silent)
    EXPECT_TRUE(q4::test::wait_until([fd] {
      int unread = 1;
      return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    })) << "the daemon takes every head";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(ordinary).substr(0, 15), "HTTP/1.1 200 OK");
  for (int fd : silent) ::close(fd);
}

}  // namespace
