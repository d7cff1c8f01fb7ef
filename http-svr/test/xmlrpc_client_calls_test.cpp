// Calls and liveness probes over Unix-domain sockets and TCP against the
// stand-in management-API server.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/defer.h"
#include "forkexec/lib/spawn.h"
#include "http-svr/test/log_capture.h"
#include "http-svr/test/process_census.h"
#include "http-svr/testing/api_stand_in.h"
#include "http-svr/xmlrpc_client.h"
#include "http-svr/xmlrpc_client_protocol.h"
#include "http-svr/xmlrpc_tree.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stunnel/stunnel_cache.h"
#include "testing/child.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"

namespace q4::xmlrpc_client {
namespace {

using api_stand_in::Mode;
using api_stand_in::Probe_answer;
using q4::test::raised_text;
using http_svr::test::LogCapture;
using http_svr::test::open_descriptors;
using http_svr::test::Sleeper;
using http_svr::test::wait_exited;
using rpc::Value;

bool has_header(const api_stand_in::Request& r, const std::string& name, const std::string& value) {
  return std::find(r.headers.begin(), r.headers.end(), std::make_pair(name, value)) != r.headers.end();
}

class Calls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDirectory("q4-api");
    server_ = new api_stand_in::Server(dir_->path("api"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    server_->set_mode(Mode::answer);
    server_->set_probe_answer(Probe_answer::method_unknown);
    server_->clear_answers();
    descriptors_ = open_descriptors();
  }
  void TearDown() override {
    server_->wait_idle();
    // The server's connection threads may still be ending, and the sanitizers'
    // runtime opens a pipe in a thread that ends: a count is taken until it settles.
    EXPECT_TRUE(q4::test::wait_until([&] { return open_descriptors() == descriptors_; }))
        << open_descriptors() << " descriptors open, " << descriptors_ << " before";
  }

  static std::vector<transport> transports() {
    return {Unix{server_->unix_path()}, TCP{"127.0.0.1", server_->tcp_port()}};
  }

  static test::TempDirectory* dir_;
  static api_stand_in::Server* server_;
  std::size_t descriptors_ = 0;
};
test::TempDirectory* Calls::dir_ = nullptr;
api_stand_in::Server* Calls::server_ = nullptr;

TEST_F(Calls, SucceedOverUnixAndTcpWithBothFormats) {
  const std::string login = xmlrpc::string_of_response({true, Value::String("OpaqueRef:s")});
  server_->set_answer("session.login_with_password", login);
  LogCapture log;
  for (const transport& t : transports()) {
    const std::string where = string_of_transport(t);
    EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/"), {"session.login_with_password", {Value::String("u")}},
                                     {"client", "server"}),
              (rpc::Response{true, Value::String("OpaqueRef:s")}))
        << where;

    const rpc::Call call{"VM.get_all", {Value::String("s"), Value::Int(3)}};
    EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/", {.task_id = "T"}), call),
              (rpc::Response{true, Value::Enum({Value::String("s"), Value::String("3")})}))
        << where;
    const api_stand_in::Request seen = server_->requests().back();
    EXPECT_EQ(seen.request_line, "POST / HTTP/1.1");
    EXPECT_EQ(seen.body, xmlrpc::string_of_call(call));
    EXPECT_TRUE(has_header(seen, "user-agent", "dru-api-libs/1.0"));
    EXPECT_TRUE(has_header(seen, "task-id", "T"));
    EXPECT_TRUE(has_header(seen, "content-length", std::to_string(seen.body.size())));

    const xml::Xml answer = Xml_tree_protocol::rpc(
        t, xmlrpc("/"), xmlrpc_tree::to::methodCall("VM.get_all", {xmlrpc_tree::to::string("x")}));
    EXPECT_EQ(xmlrpc_tree::from::methodResponse(answer),
              xmlrpc_tree::response(xmlrpc_tree::Success{{xmlrpc_tree::to::array({xmlrpc_tree::to::string("x")})}}))
        << where;
  }
  EXPECT_TRUE(log.saw("|mscgen] client=>server [label=\"session.login_with_password\"];"));
  EXPECT_TRUE(log.saw("|mscgen] unset=>unset [label=\"VM.get_all\"];"));
  EXPECT_TRUE(log.saw("|mscgen] unset=>unset [label=\"(XML)\"];"));
}

TEST_F(Calls, FramedAndUnsizedAnswersAreRead) {
  for (Mode mode : {Mode::framed, Mode::no_content_length}) {
    server_->set_mode(mode);
    for (const transport& t : transports()) {
      EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/"), {"host.get_all", {Value::String("s")}}).contents,
                Value::Enum({Value::String("s")}));
      const xml::Xml answer =
          Xml_tree_protocol::rpc(t, xmlrpc("/"), xmlrpc_tree::to::methodCall("host.get_all", {}));
      EXPECT_EQ(xmlrpc_tree::from::methodResponse(answer),
                xmlrpc_tree::response(xmlrpc_tree::Success{{xmlrpc_tree::to::array({})}}));
    }
  }
}

TEST_F(Calls, StatusesAndResetsMapAsDocumented) {
  const std::string request_text = http::request::to_string(xmlrpc("/"));
  struct Case {
    Mode mode;
    std::string failure;
  };
  const Case cases[] = {
      {Mode::unauthorised, "Http_client.Http_error(\"401\", \"" + request_text},
      {Mode::forbidden, "Http_client.Http_error(\"403\", \"" + request_text},
      {Mode::server_error, "Http_client.Http_error(\"500\", \"" + request_text},
      {Mode::not_found, "Http_client.Http_request_rejected(\"404: " + request_text},
      {Mode::reset, "Xmlrpc_client.Connection_reset"},
  };
  for (const auto& c : cases) {
    server_->set_mode(c.mode);
    for (const transport& t : transports()) {
      const std::string rpc_failure =
          raised_text([&] { Rpc_call_protocol::rpc(t, xmlrpc("/"), {"pool.get_all", {}}); });
      EXPECT_TRUE(rpc_failure.starts_with(c.failure)) << rpc_failure << " / " << string_of_transport(t);
      const std::string tree_failure = raised_text(
          [&] { Xml_tree_protocol::rpc(t, xmlrpc("/"), xmlrpc_tree::to::methodCall("pool.get_all", {})); });
      EXPECT_TRUE(tree_failure.starts_with(c.failure)) << tree_failure << " / " << string_of_transport(t);
    }
  }
}

TEST_F(Calls, ConnectionsAreReleasedWhateverHappens) {
  const std::size_t accepted = server_->connections();
  for (const transport& t : transports()) {
    EXPECT_EQ(raised_text([&] { with_transport(t, [](int) { throw Failure("in the call"); }); }),
              "Failure(\"in the call\")");
    EXPECT_EQ(with_transport(t, [](int fd) { return fd >= 0; }), true);
  }
  server_->wait_accepted(accepted + 4);  // so that the server's ends are closed before the count
  EXPECT_EQ(raised_text([&] { with_transport(Unix{dir_->path("missing")}, [](int) {}); }),
            "Unix_error(ENOENT, \"connect\", \"\")");
  EXPECT_TRUE(raised_text([&] { with_transport(TCP{"127.0.0.1", 0}, [](int) {}); })
                  .starts_with("Unix_error(ECONNREFUSED"));
  EXPECT_EQ(raised_text([&] { with_transport(TCP{"127.0.0.1", 65536 + 80}, [](int) {}); }),
            "Invalid_argument(\"Xmlrpc_client: port 65616\")");
  // A TLS port is refused as a TCP one is, before any tunnel is made, fresh
  // or cached (a tunnel would reach port 33063).
  test::SettingGuard<double> pause(reusable_retry_pause(), 0.0);
  test::SettingGuard<std::int64_t> attempts(reusable_attempts(), 1);
  for (const bool helper : {false, true}) {
    for (const bool cached : {false, true}) {
      const SSL t{{.use_fork_exec_helper = helper, .use_stunnel_cache = cached, .verify_cert = false}, "127.0.0.1",
                  65536 + 33063};
      EXPECT_EQ(raised_text([&] { with_transport(t, [](int) {}); }), "Invalid_argument(\"Xmlrpc_client: port 98599\")")
          << string_of_transport(t);
    }
  }
}

// An endpoint the tunnel refuses is raised at once on the cached path as on
// the fresh one: no retry can cure it, and nothing is started for it.
TEST_F(Calls, RefusedTunnelEndpointIsRaisedAtOnce) {
  test::SettingGuard<double> pause(reusable_retry_pause(), 0.0);
  test::SettingGuard<std::int64_t> attempts(reusable_attempts(), 2);
  const std::string refused = "Stunnel.Stunnel_error(\"Stunnel: refusing the host \\\"host name\\\"\")";
  for (const bool cached : {false, true}) {
    LogCapture log;
    const SSL t{{.use_fork_exec_helper = false, .use_stunnel_cache = cached, .verify_cert = false}, "host name", 443};
    EXPECT_EQ(raised_text([&] { with_transport(t, [](int) {}); }), refused) << cached;
    EXPECT_FALSE(log.saw("get_reusable_stunnel")) << cached;
  }
  EXPECT_EQ(raised_text([&] { get_reusable_stunnel("localhost", 98599, false, false); }),
            "Invalid_argument(\"Stunnel: port 98599\")");
}

// A tunnel taken from the cache when no descriptor is left for its liveness
// probe: the failure to start the probe reaches the caller, and the tunnel is
// disconnected on the way (its plain-fork child collected), not dropped. The
// tunnel's child is a cat, which ends once its end of the tunnel is closed.
TEST_F(Calls, TunnelIsReleasedWhenItsProbeCannotStart) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  stunnel::t x;
  x.fd.reset(sv[0]);
  x.host = "localhost";
  x.port = 443;
  x.connected_time = unixext::gettimeofday();
  {
    const unixext::Fd far(sv[1]);
    spawn::Plan plan;
    plan.program = "/bin/cat";
    plan.argv = {"/bin/cat"};
    plan.fd_operations = {spawn::Dup2{far.get(), 0}, spawn::Dup2{far.get(), 1}};
    plan.keep = std::vector<int>{0, 1, 2};
    x.pid = stunnel::StdFork{spawn::start(plan)};
  }
  const pid_t child = std::get<stunnel::StdFork>(x.pid).pid;
  stunnel_cache::add(std::move(x));
  // Raised once while descriptors are free: the first exception of its kind
  // loads the unwinder, and the sanitizers check its type through a pipe.
  std::string raised = raised_text([] { throw Unix_error(EMFILE, "pipe", ""); });
  {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = ::dup(0);  // every descriptor below it is open
    ::close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto restore = defer([&] { (void)::setrlimit(RLIMIT_NOFILE, &old); });
    raised = raised_text([] { get_reusable_stunnel("localhost", 443, false, false); });
  }
  EXPECT_EQ(raised, "Unix_error(EMFILE, \"pipe\", \"\")");
  EXPECT_EQ(stunnel_cache::cache().size(), 0u);
  ASSERT_TRUE(wait_exited(child));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1) << "the tunnel's child was left uncollected";
}

TEST_F(Calls, ProbeAcceptsExactlyTheLiveAnswers) {
  Sleeper tunnel_process;  // never signalled: every probe here ends in time
  struct Case {
    Probe_answer probe;
    Mode mode;
    bool alive;
    std::string logged;
  };
  const Case cases[] = {
      {Probe_answer::method_unknown, Mode::answer, true, ""},
      {Probe_answer::bare_text, Mode::answer, true, ""},
      {Probe_answer::method_unknown, Mode::framed, true, ""},
      {Probe_answer::stale, Mode::answer, false, "check_reusable: unexpected response: connection not reusable: "},
      {Probe_answer::string_element, Mode::answer, false, "check_reusable: unexpected response"},
      {Probe_answer::padded, Mode::answer, false, "check_reusable: caught exception Xmlrpc_client.Response_too_large("},
      {Probe_answer::method_unknown, Mode::no_content_length, false,
       "check_reusable: no content-length from known-invalid URI: connection not reusable"},
      {Probe_answer::method_unknown, Mode::server_error, false,
       "check_reusable: caught exception Http_client.Http_error(\"500\""},
      {Probe_answer::method_unknown, Mode::not_found, false, "check_reusable: caught exception"},
      {Probe_answer::method_unknown, Mode::reset, false, "check_reusable: caught exception Unix_error(ECONNRESET"},
  };
  for (const auto& c : cases) {
    server_->set_mode(c.mode);
    server_->set_probe_answer(c.probe);
    LogCapture log;
    const bool alive =
        with_transport(Unix{server_->unix_path()}, [&](int fd) { return check_reusable(fd, tunnel_process.pid()); });
    EXPECT_EQ(alive, c.alive) << static_cast<int>(c.probe) << " " << static_cast<int>(c.mode);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.saw(c.logged)) << c.logged;
    }
    EXPECT_FALSE(log.saw("Watchdog fired"));
    const std::string probe = server_->requests().back().method;
    EXPECT_TRUE(probe.starts_with("system.isAlive:")) << probe;
  }
  // A live connection answers probe after probe: nothing is read past an answer.
  server_->set_mode(Mode::answer);
  server_->set_probe_answer(Probe_answer::method_unknown);
  with_transport(Unix{server_->unix_path()}, [&](int fd) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check_reusable(fd, tunnel_process.pid()));
  });
}

TEST_F(Calls, WatchdogTerminatesTheTunnelProcess) {
  test::SettingGuard<double> watchdog(watchdog_timeout(), 0.2);
  Sleeper tunnel;  // reads nothing, answers nothing
  const pid_t pid = tunnel.pid();
  LogCapture log;
  EXPECT_FALSE(check_reusable(tunnel.fd(), pid));
  const int status = tunnel.status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(log.saw("|stunnel] Watchdog fired: killing pid: " + std::to_string(pid)));
}

}  // namespace
}  // namespace q4::xmlrpc_client
