// Calls through TLS tunnels (the real stunnel program, started through the
// stand-in fork/exec helper daemon or with a plain fork), fresh and cached,
// to the stand-in management-API server behind a stunnel in server mode.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "base/defer.h"
#include "forkexec/lib/forkhelpers.h"
#include "forkexec/testing/launch.h"
#include "http-svr/test/log_capture.h"
#include "http-svr/test/process_census.h"
#include "http-svr/testing/api_stand_in.h"
#include "http-svr/xmlrpc_client.h"
#include "http-svr/xmlrpc_client_protocol.h"
#include "http-svr/xmlrpc_tree.h"
#include "stunnel/stunnel.h"
#include "stunnel/stunnel_cache.h"
#include "stunnel/testing/tls.h"
#include "testing/child.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"

namespace q4::xmlrpc_client {
namespace {

using api_stand_in::Mode;
using http_svr::test::children_of;
using q4::test::raised_text;
using http_svr::test::LogCapture;
using http_svr::test::open_descriptors;
using http_svr::test::wait_exited;
using rpc::Value;

// Starting the servers and the helper daemon is costly, so the static members live for the whole
// suite and are shared by its tests. Whatever a test may change is set afresh for each one: the
// server's mode in SetUp, and the client's settings by the guards among the members, which put the
// old values back when the fixture is destroyed.
class Tunnels : public test::TempDir {
 protected:
  static void SetUpTestSuite() {
    // Each step uses what the earlier ones made: the TLS front needs the key material and the port
    // of the server it forwards to, and the others keep their files under this directory.
    dir_ = new test::TempDirectory("q4-api-tls");
    material_ = new stunnel_testing::Material(dir_->dir());
    server_ = new api_stand_in::Server(dir_->path("api"));
    front_ = new stunnel_testing::Tls_echo_server(*material_, stunnel::stunnel_path(), server_->tcp_port());
    forker_ = new forker_stand_in::Process(Q4_FORKER_BIN, dir_->path("forker"));
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse of the order of creation, so that nothing outlives what it depends
    // on, the directory going last.
    delete forker_;
    delete front_;
    delete server_;
    delete material_;
    delete dir_;
  }
  void SetUp() override {
    // The server is shared, so a mode left by an earlier test, such as never_answer in the
    // watchdog test, would otherwise carry over into this one.
    server_->set_mode(Mode::answer);
    server_->set_probe_answer(api_stand_in::Probe_answer::method_unknown);
    // The baseline that TearDown compares with; it is taken before the test body opens any tunnel.
    descriptors_ = open_descriptors();
  }
  // Checks after each test that no tunnel leaves a process, a descriptor or a log behind. The
  // steps go from the client end inwards, because each wait can end only once the step before it
  // has let go.
  void TearDown() override {
    // Cached tunnels stay connected on purpose. Without this flush the server-side stunnels
    // awaited next would keep running and their descriptors would stay open.
    stunnel_cache::flush();
    // The server-side stunnels end once their clients have gone; then no
    // connection can reach the server any more.
    for (pid_t p : front_->children()) EXPECT_TRUE(wait_exited(p)) << "server-side stunnel " << p << " still runs";
    server_->wait_idle();
    stunnel::set_log_hook([](const std::string&) {});
    // The server's connection threads may still be ending, and the sanitizers'
    // runtime opens a pipe in a thread that ends: a count is taken until it settles.
    EXPECT_TRUE(q4::test::wait_until([&] { return open_descriptors() == descriptors_; }))
        << open_descriptors() << " descriptors open, " << descriptors_ << " before";
    std::vector<pid_t> ours = children_of(::getpid()), theirs = front_->children();
    // The helper daemon and the server-side stunnels are children of this process too and last
    // beyond a single test, so they are taken out; whatever remains is a tunnel started by plain
    // fork and not collected.
    std::erase_if(ours, [&](pid_t p) {
      return p == forker_->pid() || std::find(theirs.begin(), theirs.end(), p) != theirs.end();
    });
    EXPECT_TRUE(ours.empty()) << "tunnel processes left behind";
    // A tunnel started through the helper is the daemon's child, not ours, so the check above
    // cannot see it.
    EXPECT_TRUE(children_of(forker_->pid()).empty()) << "tunnel processes left behind by the helper daemon";
    // The log directory setting points at this test's own temporary directory, so a tunnel log
    // that was not removed shows up as an entry here.
    EXPECT_EQ(entries(), 0u) << "tunnel logs left behind";
  }

  static SSL tls(ssl_settings::t s) { return SSL{s, "localhost", front_->port()}; }
  // The destination in the host:port form that the client's log lines use; it must name the same
  // host as tls() for those lines to match.
  static std::string endpoint() { return "localhost:" + std::to_string(front_->port()); }

  static test::TempDirectory* dir_;
  static stunnel_testing::Material* material_;
  static api_stand_in::Server* server_;
  static stunnel_testing::Tls_echo_server* front_;
  static forker_stand_in::Process* forker_;
  std::size_t descriptors_ = 0;
  // These initialisers run when the fixture is constructed for each test. That is after
  // SetUpTestSuite, so forker_ is already set when it is dereferenced here.
  test::SettingGuard<std::string> socket_{forkhelpers::main_socket(), forker_->socket_path()};
  test::SettingGuard<std::string> logs_{forkhelpers::log_directory(), dir};
  // No pause between attempts, so that tests which exhaust them do not sleep; the log then reports
  // a delay of 0.00 seconds.
  test::SettingGuard<double> pause_{reusable_retry_pause(), 0.0};
  test::SettingGuard<std::int64_t> attempts_{reusable_attempts(), 3};
};
test::TempDirectory* Tunnels::dir_ = nullptr;
stunnel_testing::Material* Tunnels::material_ = nullptr;
api_stand_in::Server* Tunnels::server_ = nullptr;
stunnel_testing::Tls_echo_server* Tunnels::front_ = nullptr;
forker_stand_in::Process* Tunnels::forker_ = nullptr;

TEST_F(Tunnels, FreshTunnelCallsByBothForkPaths) {
  std::vector<std::string> hooks_seen;
  // Makes a hook that notes its label, the task and whether the pid is positive, since the pid
  // itself differs from run to run. The label is captured by copy because the returned hook
  // outlives this call's parameter.
  const auto hook = [&](const char* what) {
    return [&hooks_seen, what](const std::optional<std::string>& task, std::int64_t pid) {
      hooks_seen.push_back(std::string(what) + " " + task.value_or("-") + " " + std::to_string(pid > 0));
    };
  };
  test::SettingGuard<hooks::stunnel_pid_fn> record(hooks::record_stunnel_pid(), hook("record"));
  test::SettingGuard<hooks::stunnel_pid_fn> forget(hooks::forget_stunnel_pid(), hook("forget"));
  // The server's list of requests keeps growing over the suite, so this test looks only at what
  // comes after the present count.
  const std::size_t requests = server_->requests().size();
  LogCapture log;
  for (bool helper : {false, true}) {
    const SSL t = tls({.use_fork_exec_helper = helper, .verify_cert = false, .task_id = "OpaqueRef:task"});
    // The expected answers are arrays of the call's own parameters: one string for VM.start, and
    // nothing for VM.stop below.
    EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.start", {Value::String("vm")}}),
              (rpc::Response{true, Value::Enum({Value::String("vm")})}))
        << helper;
    const xml::Xml answer = Xml_tree_protocol::rpc(t, xmlrpc("/"), xmlrpc_tree::to::methodCall("VM.stop", {}));
    EXPECT_EQ(xmlrpc_tree::from::methodResponse(answer),
              xmlrpc_tree::response(xmlrpc_tree::Success{{xmlrpc_tree::to::array({})}}));
  }
  std::vector<std::string> expected;
  // Two ways of forking times two formats makes four calls. Each must forget its pid before the
  // next records one, so the pairs never interleave.
  for (int call = 0; call < 4; ++call) {
    expected.push_back("record OpaqueRef:task 1");
    expected.push_back("forget OpaqueRef:task 1");
  }
  EXPECT_EQ(hooks_seen, expected);
  EXPECT_EQ(log.holding("(cached = false) connected to " + endpoint()).size(), 4u);
  const std::vector<api_stand_in::Request> seen = server_->requests();
  ASSERT_GE(seen.size(), requests + 4);
  // A tunnel made without the cache is used directly, so no system.isAlive probe may appear among
  // the new requests.
  for (std::size_t i = requests; i < seen.size(); ++i) EXPECT_FALSE(seen[i].method.starts_with("system.isAlive"));
}

TEST_F(Tunnels, CachedTunnelIsProbedAndReused) {
  const SSL t = tls({.use_fork_exec_helper = false, .use_stunnel_cache = true, .verify_cert = false});
  const std::size_t connections = server_->connections(), requests = server_->requests().size();
  LogCapture log;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.get_all", {}}).contents, Value::Enum({}));
  // All three calls travel over one connection: the first call opens the tunnel and the later two
  // take it from the cache.
  EXPECT_EQ(server_->connections(), connections + 1);
  const std::vector<api_stand_in::Request> seen = server_->requests();
  ASSERT_EQ(seen.size(), requests + 6);
  // Every call is preceded by a probe, on the first tunnel as well as on the reused ones, so 3
  // calls give 6 requests: probes at even offsets from the baseline and calls at odd ones.
  for (std::size_t i = requests; i < seen.size(); i += 2) {
    EXPECT_TRUE(seen[i].method.starts_with("system.isAlive:")) << seen[i].method;
    EXPECT_EQ(seen[i + 1].method, "VM.get_all");
  }
  EXPECT_EQ(log.holding("(cached = true) returned stunnel to cache").size(), 3u);
  EXPECT_EQ(stunnel_cache::cache().size(), 1u);
}

TEST_F(Tunnels, DeadCachedTunnelsAreDisconnectedBeforeAFreshOne) {
  std::vector<pid_t> dead;
  for (int i = 0; i < 3; ++i) {
    // Started by plain fork so that the tunnel is a child of this process, which the check for
    // uncollected children at the end relies on.
    stunnel::t x = stunnel::connect("localhost", front_->port(), {.use_fork_exec_helper = false, .verify_cert = false});
    ASSERT_TRUE(check_reusable(x.fd.get(), stunnel::getpid(x.pid)));  // the whole way to the server is up
    // The pid is noted now because x is moved into the cache below.
    dead.push_back(static_cast<pid_t>(stunnel::getpid(x.pid)));
    ::kill(dead.back(), SIGKILL);
    stunnel_cache::add(std::move(x));
  }
  ASSERT_EQ(stunnel_cache::cache().size(), 3u);
  LogCapture log;
  const SSL t = tls({.use_fork_exec_helper = true, .use_stunnel_cache = true, .verify_cert = false});
  EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.get_all", {}}).contents, Value::Enum({}));
  const auto dropped =
      log.holding("get_reusable_stunnel: Found non-reusable stunnel in the cache. disconnecting from " + endpoint());
  const auto fresh =
      log.holding("get_reusable_stunnel: stunnel cache is empty; creating a fresh connection to " + endpoint());
  ASSERT_EQ(dropped.size(), 3u);
  ASSERT_EQ(fresh.size(), 1u);
  // The last dead tunnel must be dropped before the fresh connection is begun, not merely at some
  // point during the call.
  EXPECT_LT(dropped.back(), fresh.front());
  // A killed child that nobody has waited for still exists as a zombie, and signal 0 to it
  // succeeds. ESRCH therefore shows that the tunnel was reaped and not just dead.
  for (pid_t p : dead) EXPECT_TRUE(::kill(p, 0) == -1 && errno == ESRCH) << p << " not collected";
  EXPECT_EQ(stunnel_cache::cache().size(), 1u);
}

TEST_F(Tunnels, FailingCallStillReturnsTheTunnelToTheCache) {
  const SSL t = tls({.use_fork_exec_helper = false, .use_stunnel_cache = true, .verify_cert = false});
  LogCapture log;
  // The exception comes from the callback, not from the tunnel, so the tunnel is still usable and
  // goes back to the cache while the exception passes through unchanged.
  EXPECT_EQ(raised_text([&] { with_transport(t, [](int) { throw Failure("in the call"); }); }),
            "Failure(\"in the call\")");
  EXPECT_TRUE(log.saw("caught Failure(\"in the call\")"));
  EXPECT_EQ(stunnel_cache::cache().size(), 1u);
  // A cached tunnel keeps no log to diagnose: the reset reaches the caller as it is.
  EXPECT_EQ(raised_text([&] { with_transport(t, [](int) { throw Connection_reset(); }); }),
            "Xmlrpc_client.Connection_reset");
  EXPECT_EQ(stunnel_cache::cache().size(), 1u);
  // Counted after both failures, so that an unchanged count shows the next call reusing the tunnel
  // those failures went through.
  const std::size_t connections = server_->connections();
  EXPECT_EQ(Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.get_all", {}}).contents, Value::Enum({}));
  EXPECT_EQ(server_->connections(), connections);  // the same tunnel served again
}

TEST_F(Tunnels, ResetOfAFreshTunnelIsDiagnosed) {
  // A log that names no failure leaves the reset as it is.
  EXPECT_EQ(raised_text([&] {
              with_transport(tls({.verify_cert = false}), [](int fd) {
                EXPECT_TRUE(check_reusable(fd, 0));  // the tunnel works
                throw Connection_reset();
              });
            }),
            "Xmlrpc_client.Connection_reset");
  for (bool helper : {false, true}) {
    // The tunnel's process starts, but nothing listens at its destination. Here its log does name
    // a cause, and the caller gets that cause as a Stunnel_error in place of a plain reset,
    // whichever way the process was forked.
    const SSL t{{.use_fork_exec_helper = helper, .verify_cert = false}, "127.0.0.1", stunnel_testing::closed_port()};
    EXPECT_EQ(raised_text([&] { Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.get_all", {}}); }),
              "Stunnel.Stunnel_error(\"Connection refused\")")
        << helper;
  }
}

TEST_F(Tunnels, WatchdogEndsAProbeThatIsNeverAnswered) {
  server_->set_mode(Mode::never_answer);
  // The server accepts the probe but stays silent, so the watchdog is what ends the wait. Half a
  // second and a single attempt keep the test short, and give the "attempt 1 / 1" expected below.
  test::SettingGuard<double> watchdog(watchdog_timeout(), 0.5);
  test::SettingGuard<std::int64_t> attempts(reusable_attempts(), 1);
  LogCapture log;
  EXPECT_THROW(get_reusable_stunnel("localhost", front_->port(), false, false), Stunnel_connection_failed);
  EXPECT_TRUE(log.saw("|stunnel] Watchdog fired: killing pid: "));
  EXPECT_TRUE(log.saw("get_reusable_stunnel: fresh stunnel failed reusable check; delaying 0.00 seconds before "
                      "reconnecting to " +
                      endpoint() + " (attempt 1 / 1)"));
  EXPECT_TRUE(log.saw("get_reusable_stunnel: failed to acquire a working stunnel to connect to " + endpoint()));
}

TEST_F(Tunnels, FreshAttemptsEndWhenTheDestinationIsOffline) {
  const int port = stunnel_testing::closed_port();
  {
    // The block ends this capture before the second half starts, so that its attempt lines cannot
    // be mistaken for those of the offline case.
    LogCapture log;
    EXPECT_THROW(get_reusable_stunnel("127.0.0.1", port, false, false), Stunnel_connection_failed);
    // One line for each of the three attempts the fixture allows, as the destination is not marked
    // offline yet.
    EXPECT_EQ(log.holding("(attempt ").size(), 3u);
    EXPECT_TRUE(log.saw("(attempt 3 / 3)"));
  }
  test::SettingGuard<std::function<bool(const std::string&)>> offline(hooks::destination_is_ok(),
                                                                      [](const std::string&) { return false; });
  LogCapture log;
  const SSL t{{.use_fork_exec_helper = true, .use_stunnel_cache = true, .verify_cert = false}, "127.0.0.1", port};
  EXPECT_EQ(raised_text([&] { Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.get_all", {}}); }),
            "Xmlrpc_client.Stunnel_connection_failed");
  // Both halves raise the same exception, so the log tells them apart: offline, the call gives up
  // once and makes no attempt at all.
  EXPECT_EQ(log.holding("Destination host has been marked as offline. Aborting").size(), 1u);
  EXPECT_FALSE(log.saw("(attempt "));
}

// The fork/exec helper daemon of a tunnel dies while the tunnel is in use.
// Fresh: the call has been carried out and its answer read, so its result
// stands although the tunnel's child can no longer be waited for. Cached:
// the tunnel is then expired by the collection of an unrelated call, which
// goes on. In both the tunnel is released.
TEST_F(Tunnels, CallsOutliveTheHelperDaemonOfATunnel) {
  // Deferred because a failing ASSERT returns from the middle of the test, and the setting is
  // global and would reach later tests.
  const auto legacy_off = defer([] { stunnel::set_legacy_protocol_and_ciphersuites_allowed(false); });
  for (const bool cached : {false, true}) {
    // A daemon of its own for each round, since the one in forker_ is shared by the suite and must
    // survive.
    forker_stand_in::Process doomed(Q4_FORKER_BIN, dir_->path(cached ? "doomed-cached" : "doomed-fresh"));
    const auto kill_doomed = [&] {
      ::kill(doomed.pid(), SIGKILL);
      EXPECT_TRUE(wait_exited(doomed.pid()));  // its end of every conversation closed
    };
    LogCapture log;
    if (!cached) {
      test::SettingGuard<std::string> socket(forkhelpers::main_socket(), doomed.socket_path());
      bool answered = false;
      EXPECT_EQ(raised_text([&] {
                  answered = with_transport(tls({.verify_cert = false}), [&](int fd) {
                    const bool alive = check_reusable(fd, 0);  // a whole exchange with the server
                    // Killed only after the exchange has finished, so the daemon's death can
                    // affect the release of the tunnel but not the result of the call.
                    kill_doomed();
                    return alive;
                  });
                }),
                "no failure");
      EXPECT_TRUE(answered);
    } else {
      // The lambda confines the changed socket setting to the connect: the tunnel belongs to the
      // doomed daemon, and later code sees the fixture's daemon again.
      stunnel::t x = [&] {
        test::SettingGuard<std::string> socket(forkhelpers::main_socket(), doomed.socket_path());
        return stunnel::connect("localhost", front_->port(), {.verify_cert = false});
      }();
      ASSERT_TRUE(check_reusable(x.fd.get(), stunnel::getpid(x.pid)));
      // Cached as made in legacy mode, so that the next collection expires it.
      stunnel::set_legacy_protocol_and_ciphersuites_allowed(true);
      x.legacy = true;
      stunnel_cache::add(std::move(x));
      stunnel::set_legacy_protocol_and_ciphersuites_allowed(false);
      kill_doomed();
      // Plain fork for the replacement, so the new tunnel depends on no daemon and the sole daemon
      // lost in this round is that of the expired one.
      const SSL t = tls({.use_fork_exec_helper = false, .use_stunnel_cache = true, .verify_cert = false});
      EXPECT_EQ(raised_text([&] { Rpc_call_protocol::rpc(t, xmlrpc("/"), {"VM.get_all", {}}); }), "no failure");
      EXPECT_EQ(stunnel_cache::cache().size(), 1u);  // the fresh one
    }
    // Exactly one such line in each round: the lost child is reported once, in the log, and not
    // raised to the caller.
    EXPECT_EQ(log.holding("ended (end of file): its child cannot be waited for here").size(), 1u) << cached;
  }
}

}  // namespace
}  // namespace q4::xmlrpc_client
