#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/defer.h"
#include "base/numbers.h"
#include "brel-idl/lib/brel_client.h"
#include "brel-idl/lib/brel_service.h"
#include "brel-idl/lib/brel_service_server.h"
#include "brel-idl/lib/test/capture.h"
#include "brel-idl/lib/test/fragments.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/setting_guard.h"
#include "testing/standard_fds.h"
#include "testing/temp_directory.h"

namespace q4::brel_service {
namespace {

rpc::Response dispatch(const rpc::Call& c) {
  if (c.name == "boom") throw q4::Failure("boom");
  if (c.name == "noisy") debug::Make("fn").debug("working");
  return {true, rpc::Value::String("ok:" + c.name)};
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kCall = xmlrpc::string_of_call({"hello", {rpc::Value::String("a")}});

std::string ok_answer(const std::string& name) {
  std::string body = xmlrpc::string_of_response({true, rpc::Value::String("ok:" + name)});
  return "HTTP/1.1 200 OK\r\nuser-agent: svc\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Threads of this process, as the kernel counts them (a listing of
// /proc/self/task can miss threads while others end).
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) {
      std::string_view n = std::string_view(line).substr(8);
      while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
      return static_cast<std::size_t>(q4::parse_int(n).value_or(0));
    }
  return 0;
}

class SocketServer : public debug::testing::Logging {
 protected:
  void SetUp() override {
    Logging::SetUp();
    path = dir + "/run/brel/q4d";
    init("/usr/sbin/svc");
    threads_at_start = thread_count();
  }
  void start() {
    srv = make(path, "org.dru.sarn.svc", std::nullopt, dispatch);
    listening = std::get<Socket>(srv).fd;
    thread = std::thread([this] {
      try {
        serve_forever(srv);
      } catch (...) {
      }
    });
  }
  // Stops the server and waits until its connection threads have ended, so
  // that none is left to a later test.
  void TearDown() override {
    if (thread.joinable()) {
      ::shutdown(listening, SHUT_RDWR);
      thread.join();
      ::close(listening);
      EXPECT_TRUE(q4::test::wait_until([&] { return thread_count() <= threads_at_start; }, 30))
          << thread_count() << " threads left, " << threads_at_start << " before the server";
    }
    Logging::TearDown();
  }
  int connect_client() {
    int fd = -1;
    EXPECT_NO_THROW(fd = unixext::unix_connect(path).release());
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Everything until the server closes. A close with our request bytes still
  // unread shows as ECONNRESET, which counts as the end.
  static std::string read_all(int fd) {
    std::string answer;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno == ECONNRESET) return answer;
      else if (errno != EINTR) return answer + "client read failed: " + errno_name(errno);
    }
  }
  // Sends `request` in fragments, half-closes, and returns everything the
  // server answered before closing.
  std::string exchange(const std::string& request, std::size_t fragment) {
    int fd = connect_client();
    std::thread t = testing::feed(fd, request, fragment, false);
    t.join();
    ::shutdown(fd, SHUT_WR);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
  }
  q4::test::SettingGuard<bool> use_switch_{brel_client::use_switch(), false};
  q4::test::SettingGuard<double> request_timeout_{request_timeout(), 5.0};
  q4::test::SettingGuard<double> body_idle_{body_idle_timeout(), 60.0};  // tests that stall a body set their own
  q4::test::TempDirectory tmp_;
  std::string dir = tmp_.dir(), path;
  server srv;
  int listening = -1;
  std::thread thread;
  std::size_t threads_at_start = 0;
};

TEST_F(SocketServer, ExchangesAtEveryFragmentSize) {
  start();
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nuser-agent: svc\r\ncontent-length: 0\r\n\r\n";
  std::string huge_header = "POST / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 1\r\n\r\nx";
  std::string big_call = xmlrpc::string_of_call({"big", {rpc::Value::String(std::string(2 << 20, 'b'))}});
  std::string big_header = "POST / HTTP/1.1\r\nX: " + std::string(20 * 1024, 'a') + "\r\nContent-Length: " +
                           std::to_string(kCall.size()) + "\r\n\r\n" + kCall;
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"post", post("/", kCall), ok_answer("hello")},
      {"large body under the cap", post("/", big_call), ok_answer("big")},
      {"large head under the cap", big_header, ok_answer("hello")},
      {"any path", post("/some/where?q=1", kCall), ok_answer("hello")},
      {"two requests", post("/", kCall) + post("/", xmlrpc::string_of_call({"second", {}})), ok_answer("hello")},
      {"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", not_found},
      {"get with body", "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", not_found},
      {"no content-length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n" + kCall, ""},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", ""},
      {"over the body cap", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n" + kCall, ""},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + kCall, ""},
      {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n" + kCall, ""},
      {"head over the cap", huge_header, ""},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + kCall, ""},
      {"undecodable body", post("/", "this is not XML"), ""},
      {"empty body", post("/", ""), ""},
      {"rpc function raises", post("/", xmlrpc::string_of_call({"boom", {}})), ""},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", ""},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases)
    for (std::size_t fragment : testing::kFragmentSizes) {
      if (c.request.size() > 4096 && fragment < 1024) continue;
      EXPECT_EQ(exchange(c.request, fragment), c.answer) << c.name << " in fragments of " << fragment;
    }
  std::vector<std::string> lines = this->lines();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
  };
  EXPECT_TRUE(has("] Listening on " + path));
  EXPECT_TRUE(has("] Failed to read content-length"));
  EXPECT_TRUE(has("] Failed to read HTTP request"));
}

TEST_F(SocketServer, HugeHeadIsRefusedByteByByte) {
  start();
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(65 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(head, 1), "");
}

TEST_F(SocketServer, SlowClientIsClosedWhileOthersAreServed) {
  request_timeout().set(0.4);
  start();
  int slow = connect_client();
  unixext::really_write_string(slow, "POST / HTTP/1.1\r\nContent-");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(slow), "");  // closed by the server, not by our own timeout
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ::close(slow);
}

TEST_F(SocketServer, AcceptGoesOnAfterRunningOutOfDescriptors) {
  // The server runs, and the thread of its first connection is gone, before
  // descriptors run out: the sanitizers need descriptors of their own.
  q4::test::SettingGuard<double> idle(idle_thread_timeout(), 0.05);
  start();
  const std::size_t threads = thread_count();
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  ASSERT_TRUE(q4::test::wait_until([&] { return thread_count() <= threads; }, 30))
      << "the thread started for the first connection ends once idle";
  // A descriptor kept for the client's socket: the limit below leaves no other.
  int spare = ::dup(0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The limit comes back whatever fails below, so later tests of the process have it.
  auto restore = q4::defer([&] { (void)::setrlimit(RLIMIT_NOFILE, &old); });
  ::close(spare);
  int client = -1;
  ASSERT_NO_THROW(client = unixext::unix_connect(path).release());
  const bool logged = debug::testing::wait_for_line("] Accepting a connection failed: EMFILE; accepting again shortly");
  restore.cancel();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(logged);
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unixext::really_write_string(client, post("/", kCall));
  EXPECT_EQ(read_all(client), ok_answer("hello"));
  ::close(client);
}

// The call line and the response line of an exchange, around the lines of
// the rpc function and before the line of a failure, in the thread's order.
TEST_F(SocketServer, ExchangeLinesKeepTheirOrder) {
  start();
  lines();
  auto messages = [&](std::string_view last) {
    EXPECT_TRUE(debug::testing::wait_for_line(last));
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.find("|svc] ") != std::string::npos || l.find("|fn] ") != std::string::npos)
        out.push_back(l.substr(l.find("] ") + 2));
    return out;
  };
  const std::string hello_call = rpc::string_of_call({"hello", {rpc::Value::String("a")}});
  const std::string hello_response = "   " + rpc::string_of_response({true, rpc::Value::String("ok:hello")});
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  EXPECT_EQ(messages(hello_response), (std::vector<std::string>{hello_call, hello_response}));

  const std::string noisy_response = "   " + rpc::string_of_response({true, rpc::Value::String("ok:noisy")});
  EXPECT_EQ(exchange(post("/", xmlrpc::string_of_call({"noisy", {}})), 1 << 20), ok_answer("noisy"));
  EXPECT_EQ(messages(noisy_response),
            (std::vector<std::string>{rpc::string_of_call({"noisy", {}}), "working", noisy_response}));

  EXPECT_EQ(exchange(post("/", xmlrpc::string_of_call({"boom", {}})), 1 << 20), "");
  const std::vector<std::string> failed = messages("] Connection ended by Failure(\"boom\")");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], rpc::string_of_call({"boom", {}}));
}

// A line writer that holds back response lines while `closed`, counting the
// threads it holds.
struct Response_gate {
  std::mutex lock;
  std::condition_variable changed;
  bool closed = true;
  int held = 0;
};
Response_gate& response_gate() {
  static auto* g = new Response_gate;  // connection threads may still log at exit
  return *g;
}
void gated_capture(debug::facility f, debug::level l, std::string_view line) {
  if (line.find("] " "   ") != std::string_view::npos) {
    Response_gate& g = response_gate();
    std::unique_lock<std::mutex> guard(g.lock);
    ++g.held;
    g.changed.notify_all();
    g.changed.wait(guard, [&] { return !g.closed; });
    --g.held;
    g.changed.notify_all();
  }
  debug::testing::capture(f, l, line);
}

// A thread whose caller has its answer is about to accept again: taking the
// next connection meanwhile starts no thread, however long the first one
// takes to log the exchange.
TEST_F(SocketServer, AnsweredConnectionsStartNoThread) {
  Response_gate& g = response_gate();
  auto open_gate = [&] {
    std::lock_guard<std::mutex> guard(g.lock);
    g.closed = false;
    g.changed.notify_all();
  };
  struct open_at_exit {  // held threads go on whatever fails below
    std::function<void()> open;
    ~open_at_exit() { open(); }
  } at_exit{open_gate};
  {
    std::lock_guard<std::mutex> guard(g.lock);
    g.closed = true;
  }
  debug::set_line_writer(&gated_capture);
  start();
  auto wait_held = [&](int n) {
    std::unique_lock<std::mutex> guard(g.lock);
    return g.changed.wait_for(guard, std::chrono::seconds(30), [&] { return g.held == n; });
  };
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  ASSERT_TRUE(wait_held(1));
  const std::size_t threads = thread_count();
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  ASSERT_TRUE(wait_held(2));
  EXPECT_LE(thread_count(), threads);
  open_gate();
  ASSERT_TRUE(wait_held(0));
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
}

TEST_F(SocketServer, StaleFileReplacedAndParentsCreated) {
  std::filesystem::create_directories(dir + "/run/brel");
  std::ofstream(path) << "stale";
  ::umask(022);
  start();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::filesystem::remove_all(dir + "/run");
  path = dir + "/a/b/q4d";
  server second = make_socket_server(path, [](int) {});
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::close(std::get<Socket>(second).fd);
}

TEST_F(SocketServer, OtherFailuresAreLoggedAndRaised) {
  std::ofstream(dir + "/file") << "";
  EXPECT_THROW(make_socket_server(dir + "/file/sock", [](int) {}), q4::Unix_error);
  std::vector<std::string> lines = this->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("] Failed to listen on Unix domain socket " + dir +
                                     "/file/sock. Raw error was: Unix_error(ENOTDIR, \"unlink\", \"" + dir + "/file/sock\")"))
      << lines.back();
}

TEST_F(SocketServer, SwitchModeOpensNothing) {
  brel_client::use_switch().set(true);
  server s = make(path, "org.dru.sarn.svc", std::nullopt, dispatch);
  ASSERT_TRUE(std::holds_alternative<Queue>(s));
  EXPECT_EQ(std::get<Queue>(s).name, "org.dru.sarn.svc");
  EXPECT_FALSE(std::filesystem::exists(dir + "/run"));
}

// Returns once the peer of `fd` has read everything sent on it so far.
void wait_until_read_by_peer(int fd) { EXPECT_TRUE(testing::wait_until_read_by_peer(fd)); }

class SocketServerBounds : public SocketServer {
 protected:
  // Serves with `handler` in place of the XML-RPC dispatch.
  void start_with(connection_handler handler) {
    srv = make_socket_server(path, std::move(handler));
    listening = std::get<Socket>(srv).fd;
    thread = std::thread([this] {
      try {
        serve_forever(srv);
      } catch (...) {
      }
    });
  }
};

// A client that reads slower than the deadline allows gets the answer cut off
// at the deadline, not the whole of it.
TEST_F(SocketServerBounds, TheDeadlineCoversWritingTheAnswer) {
  q4::test::SettingGuard<double> timeout(request_timeout(), 1.0);
  const std::string big(4 << 20, 'a');
  start_with([&big](int fd) {
    default_raw_fn([&big](const rpc::Call&) { return rpc::Response{true, rpc::Value::String(big)}; }, fd);
  });
  const int fd = connect_client();
  unixext::really_write_string(fd, post("/", kCall));
  // 64 KiB at most every tenth of a second, until the server hangs up.
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  bool hung_up = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!hung_up && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0) hung_up = true;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n == 0) hung_up = true;
  }
  EXPECT_TRUE(hung_up);
  got += read_all(fd).size();  // what the server wrote before it hung up
  EXPECT_LT(got, big.size()) << "the whole answer went to a reader slower than the deadline";
  ::close(fd);
}

// This process's resident memory.
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A body takes its share of the budget once its first byte has arrived, and
// memory only as its bytes arrive.
TEST_F(SocketServerBounds, ABodyTakesItsShareWithItsFirstByteAndMemoryAsItArrives) {
  start();
  const std::size_t baseline = resident_bytes();
  const int fd = connect_client();
  unixext::really_write_string(fd, "POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n<");
  wait_until_read_by_peer(fd);
  EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 16777216; }));
  EXPECT_LT(resident_bytes(), baseline + (4u << 20));
  ::close(fd);
  EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 0; }));
}

// A call whose body is `size` bytes long: get_version-like "big" with one
// string parameter.
std::string call_of_size(std::size_t size) {
  const std::string open = "<?xml version=\"1.0\"?><methodCall><methodName>big</methodName><params><param><value>",
                    close = "</value></param></params></methodCall>";
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

// Large bodies that are announced and not sent hold nothing, and one that
// has started but does not fit beside another waits holding nothing: an
// ordinary call is answered meanwhile, from the part of the budget kept for
// ordinary bodies, and the large ones are answered once they come.
TEST_F(SocketServerBounds, OrdinaryCallsDoNotWaitBehindLargeBodies) {
  request_timeout().set(60);  // a large body waits for room; the client gives up after 5 s
  start();
  const struct {
    const char* name;
    std::size_t first, second;  // announced
    bool started;               // their first bytes sent
  } rows[] = {
      {"16 and 8 MiB announced, nothing sent", 16u << 20, 8u << 20, false},
      {"12 and 12 MiB announced, nothing sent", 12u << 20, 12u << 20, false},
      {"16 and 8 MiB started", 16u << 20, 8u << 20, true},
  };
  for (const auto& row : rows) {
    const std::string first = post("/", call_of_size(row.first)), second = post("/", call_of_size(row.second));
    const std::size_t head = first.find("\r\n\r\n") + 4, second_head = second.find("\r\n\r\n") + 4;
    const std::size_t sent = row.started ? 1 : 0;
    const int a = connect_client(), b = connect_client();
    unixext::really_write_string(a, first.substr(0, head + sent));
    wait_until_read_by_peer(a);
    if (row.started) {
      ASSERT_TRUE(q4::test::wait_until([&] { return request_bodies().reserved() == row.first; })) << row.name;
    }
    unixext::really_write_string(b, second.substr(0, second_head + sent));
    wait_until_read_by_peer(b);
    if (row.started) {
      ASSERT_TRUE(q4::test::wait_until([] { return request_bodies().waiting() == 1; })) << row.name;
    }
    EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello")) << row.name;
    const std::uint64_t held = row.started ? row.first : 0;  // once the ordinary exchange has ended
    EXPECT_TRUE(q4::test::wait_until([&] { return request_bodies().reserved() == held; })) << row.name;
    if (row.started) {
      unixext::really_write_string(a, first.substr(head + sent));
      EXPECT_EQ(read_all(a), ok_answer("big")) << row.name;
      unixext::really_write_string(b, second.substr(second_head + sent));
      EXPECT_EQ(read_all(b), ok_answer("big")) << row.name;
    }
    for (int fd : {a, b}) ::close(fd);
    EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 0; })) << row.name;
  }
}

// Forty connections that announce 8 MiB, send nothing more and connect again
// when closed take no room from ordinary calls.
TEST_F(SocketServerBounds, AnnouncedBodiesThatNeverComeHoldNothing) {
  q4::test::SettingGuard<double> idle(body_idle_timeout(), 0.2);
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> placed{0}, unexpected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      while (!stop) {
        const int fd = connect_client();
        unixext::really_write_string(fd, "POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n");
        if (!testing::wait_until_read_by_peer(fd)) ++unexpected;
        ++placed;
        if (!read_all(fd).empty()) ++unexpected;  // closed unanswered once idle
        ::close(fd);
      }
    });
  ASSERT_TRUE(q4::test::wait_until([&] { return placed >= 40; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  EXPECT_TRUE(q4::test::wait_until([&] { return placed >= 80; })) << "connected again once closed";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 0; }));
}

// A body whose bytes stop coming for body_idle_timeout is closed unanswered
// long before the exchange's deadline, and its share given back.
TEST_F(SocketServerBounds, ABodyThatStopsArrivingIsClosed) {
  q4::test::SettingGuard<double> idle(body_idle_timeout(), 0.2);
  request_timeout().set(60);  // the client gives up after 5 s
  start();
  const std::string large = post("/", call_of_size(1 << 20));
  const struct {
    const char* name;
    std::string sent;
  } rows[] = {
      {"nothing after the head", large.substr(0, large.find("\r\n\r\n") + 4)},
      {"an ordinary body cut half-way", post("/", kCall).substr(0, post("/", kCall).size() - kCall.size() / 2)},
      {"a large body cut part-way", large.substr(0, 100'000)},
  };
  for (const auto& row : rows) {
    const int fd = connect_client();
    unixext::really_write_string(fd, row.sent);
    EXPECT_EQ(read_all(fd), "") << row.name;
    ::close(fd);
    EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 0; })) << row.name;
  }
  EXPECT_TRUE(debug::testing::wait_for_line("] Connection ended by Unixext.Timeout"));
}

// Bodies in flight share max_body_bytes_in_flight: a body that does not fit beside
// the others waits for room, one longer than the whole budget is closed at
// once, and the server goes on serving.
TEST_F(SocketServerBounds, BodiesInFlightShareOneBudget) {
  q4::test::SettingGuard<std::int64_t> budget(max_body_bytes_in_flight(), 4096);
  start();
  const std::string held = xmlrpc::string_of_call({"held", {rpc::Value::String(std::string(3000, 'h'))}});
  const std::string waiting = xmlrpc::string_of_call({"waiting", {rpc::Value::String(std::string(2000, 'w'))}});
  const std::string over = xmlrpc::string_of_call({"over", {rpc::Value::String(std::string(4200, 'o'))}});
  const int first = connect_client();
  unixext::really_write_string(first, post("/", held).substr(0, post("/", held).size() - 1));
  ASSERT_TRUE(q4::test::wait_until([&] { return request_bodies().reserved() == held.size(); }));

  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello")) << "a body that fits beside it";
  EXPECT_EQ(exchange(post("/", over), 1 << 20), "") << "longer than the whole budget";
  const int second = connect_client();
  unixext::really_write_string(second, post("/", waiting));
  ASSERT_TRUE(q4::test::wait_until([] { return request_bodies().waiting() == 1; }));
  EXPECT_EQ(request_bodies().reserved(), held.size()) << "the second body waits for room";

  unixext::really_write_string(first, post("/", held).substr(post("/", held).size() - 1));
  EXPECT_EQ(read_all(first), ok_answer("held"));
  EXPECT_EQ(read_all(second), ok_answer("waiting"));
  for (int fd : {first, second}) ::close(fd);
  EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 0; }));
  EXPECT_TRUE(debug::testing::wait_for_line("] Refused a body of " + std::to_string(over.size()) +
                                            " bytes: more than the 4096 bytes allowed in flight"));
}

// A body still waiting for room at its exchange's deadline is closed
// unanswered; the share of an exchange that its deadline ends is given back.
TEST_F(SocketServerBounds, ABodyWaitingPastTheDeadlineIsClosed) {
  q4::test::SettingGuard<std::int64_t> budget(max_body_bytes_in_flight(), 4096);
  request_timeout().set(0.5);
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  auto release_held = [&] {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
    changed.notify_all();
  };
  const auto at_exit = q4::defer(release_held);  // the held call ends whatever fails below
  start_with([&](int fd) {
    default_raw_fn(
        [&](const rpc::Call& c) {
          std::unique_lock<std::mutex> guard(lock);
          changed.wait(guard, [&] { return release || c.name != "hold"; });
          return dispatch(c);
        },
        fd);
  });
  const std::string hold = xmlrpc::string_of_call({"hold", {rpc::Value::String(std::string(3900, 'h'))}});
  const int first = connect_client();
  unixext::really_write_string(first, post("/", hold));
  ASSERT_TRUE(q4::test::wait_until([&] { return request_bodies().reserved() == hold.size(); }));
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), "");
  release_held();
  read_all(first);  // its deadline has passed too: its answer may be cut off
  ::close(first);
  EXPECT_TRUE(q4::test::wait_until([] { return request_bodies().reserved() == 0; }));
  EXPECT_EQ(exchange(post("/", kCall), 1 << 20), ok_answer("hello"));
  EXPECT_TRUE(debug::testing::wait_for_line("] Refused a body of " + std::to_string(kCall.size()) +
                                            " bytes: the 4096 bytes allowed in flight stayed taken"));
}

// Decoding a body builds at most 6 bytes a byte and the allowance: a body of
// `<value/>` elements, denser than anything the writer makes, which would
// build some 10, is closed unanswered, while a long text decodes.
TEST_F(SocketServerBounds, DecodingABodyHasABudget) {
  q4::test::SettingGuard<std::int64_t> allowance(request_decoding_allowance(), 0);
  start();
  std::string values = "<?xml version=\"1.0\"?><methodCall><methodName>values</methodName><params><param>"
                       "<value><array><data>";
  for (int i = 0; i < 20'000; ++i) values += "<value/>";
  values += "</data></array></value></param></params></methodCall>";
  const std::string text = xmlrpc::string_of_call({"text", {rpc::Value::String(std::string(values.size(), 't'))}});
  EXPECT_EQ(exchange(post("/", values), 1 << 20), "");
  EXPECT_EQ(exchange(post("/", text), 1 << 20), ok_answer("text"));
  EXPECT_TRUE(debug::testing::wait_for_line("] Connection ended by Xmlrpc.Over_budget(" +
                                            std::to_string(6 * values.size()) + ")"));
}

TEST_F(SocketServerBounds, ConnectionsBeyondTheLimitWaitInTheBacklog) {
  q4::test::SettingGuard<std::int64_t> limit(max_connections(), 2);
  std::mutex lock;
  std::condition_variable changed;
  int started = 0, open = 0, most = 0;
  bool release = false;
  start_with([&](int) {
    std::unique_lock<std::mutex> guard(lock);
    ++started;
    most = std::max(most, ++open);
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    --open;
    changed.notify_all();
  });
  const int a = connect_client(), b = connect_client();
  EXPECT_TRUE(debug::testing::wait_for_line("] 2 connections are open, the limit; new connections wait until one ends"));
  const int c = connect_client();  // waits in the backlog
  {
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return started >= 2; }));
    EXPECT_EQ(started, 2);
    release = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return started == 3 && open == 0; }));
    EXPECT_EQ(most, 2);
  }
  for (int fd : {a, b, c}) ::close(fd);
}

// Connections are served side by side, each by a thread of its own, however
// many threads earlier connections left waiting; the threads a burst left
// behind end once idle, and the server goes on answering.
TEST_F(SocketServerBounds, ThreadsFollowConcurrencyAndIdleOnesEnd) {
  q4::test::SettingGuard<double> idle(idle_thread_timeout(), 0.05);
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0, wanted = 0;  // connections of the current burst
  bool release = false;
  std::set<std::thread::id> seen;
  start_with([&](int fd) {
    {
      std::unique_lock<std::mutex> guard(lock);
      seen.insert(std::this_thread::get_id());
      ++arrived;
      changed.notify_all();
      changed.wait(guard, [&] { return release || arrived >= wanted; });
    }
    unixext::really_write_string(fd, "done");
  });
  const std::size_t idle_threads = thread_count();
  for (int burst : {1, 4, 2, 6}) {
    {
      std::lock_guard<std::mutex> guard(lock);
      arrived = 0;
      wanted = burst;
      seen.clear();
    }
    std::vector<int> clients;
    for (int i = 0; i < burst; ++i) clients.push_back(connect_client());
    for (int fd : clients) {
      EXPECT_EQ(read_all(fd), "done") << "a burst of " << burst;
      ::close(fd);
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(burst)) << "a burst of " << burst;
  }
  EXPECT_TRUE(q4::test::wait_until([&] { return thread_count() <= idle_threads; }, 30));
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  const int fd = connect_client();
  EXPECT_EQ(read_all(fd), "done");
  ::close(fd);
}

// Lines logged by threads that still run while the program exits go to a
// capture that is still there.
TEST(CaptureDeathTest, LinesLoggedWhileTheProgramExits) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        debug::set_line_writer(&debug::testing::capture);
        std::thread([] {
          const debug::Logger late = debug::Make("late");
          for (;;) late.error("%s", "still logging");
        }).detach();
        if (!debug::testing::wait_for_line("still logging")) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Process, JsonRequestGivesVersionOneResponseWithIdZero) {
  EXPECT_EQ(process(dispatch, R"({"jsonrpc":"2.0","method":"m","params":[],"id":7})"),
            R"({"result":"ok:m","error":null,"id":0})");
  EXPECT_ANY_THROW(process(dispatch, "not json"));
}

TEST(Pidfile, WritesPidWithMode0640) {
  q4::test::TempDirectory tmp;
  const std::string templ = tmp.dir();
  ::umask(022);
  pidfile_write(templ + "/p.pid");
  std::ifstream in(templ + "/p.pid");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
  struct stat st{};
  ::stat((templ + "/p.pid").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Whichever standard descriptors were closed when the service started, the
// daemon ends with /dev/null on 0, 1 and 2, and the descriptors its start
// function opens keep their files.
TEST(Daemonize, NullOnStandardFdsWhateverWasClosedAtEntry) {
  test::TempDirectory tmp;
  test::SettingGuard<std::string> pid_path(pidfile(), tmp.path("run/svc.pid"));
  const std::vector<int> cases[] = {{}, {0}, {1}, {2}, {0, 1}, {0, 1, 2}};
  for (const auto& closed : cases) {
    const std::string report = test::with_standard_fds_closed(closed, [&] {
      int data = -1;
      daemonize([&] { data = ::open(tmp.path("data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); });
      struct stat st {}, file {};
      const bool kept = data >= 0 && ::fstat(data, &st) == 0 && ::stat(tmp.path("data").c_str(), &file) == 0 &&
                        st.st_ino == file.st_ino;
      const bool pid_written = unixext::string_of_file(pidfile().get()) == std::to_string(::getpid()) + "\n";
      return test::standard_fds_report() + (kept ? "" : " data lost") + (pid_written ? "" : " no pid file");
    });
    std::string names;
    for (int fd : closed) names += " " + std::to_string(fd);
    EXPECT_EQ(report, "null null null") << "closed:" << names;
  }
}

}  // namespace
}  // namespace q4::brel_service
