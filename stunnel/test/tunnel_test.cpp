// Tunnels through the real stunnel program to a local TLS echo server.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "base/syscall.h"
#include "forkexec/testing/launch.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stunnel/stunnel.h"
#include "stunnel/stunnel_cache.h"
#include "stunnel/testing/tls.h"
#include "testing/child.h"
#include "testing/descriptors.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"

namespace q4::stunnel {
namespace {

using test::open_descriptors;

// Sends text through the tunnel and gives what comes back: the echo, or ""
// when the tunnel ends first (at most ten seconds).
std::string exchange(const t& x, const std::string& text) {
  unixext::really_write_string(x.fd.get(), text);
  std::string got;
  while (got.size() < text.size()) {
    pollfd p{x.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "(no answer)";
    char buf[256];
    const ssize_t n = ::read(x.fd.get(), buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class StunnelTunnel : public test::TempDir {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDirectory("q4-tls");
    material_ = new stunnel_testing::Material(dir_->dir());
    server_ = new stunnel_testing::Tls_echo_server(*material_, stunnel_path());
    forker_ = new forker_stand_in::Process(Q4_FORKER_BIN, dir_->path("forker"));
  }
  static void TearDownTestSuite() {
    delete forker_;
    delete server_;
    delete material_;
    delete dir_;
  }
  void SetUp() override {
    guards_.emplace_back(std::make_unique<test::SettingGuard<std::string>>(forkhelpers::main_socket(),
                                                                           forker_->socket_path()));
    guards_.emplace_back(std::make_unique<test::SettingGuard<std::string>>(forkhelpers::log_directory(), dir));
    guards_.emplace_back(std::make_unique<test::SettingGuard<std::string>>(certificate_path(), material_->certs));
    guards_.emplace_back(std::make_unique<test::SettingGuard<std::string>>(crl_path(), material_->crls));
  }
  void TearDown() override {
    set_log_hook([](const std::string&) {});  // may refer to a test's locals
    EXPECT_EQ(entries(), 0u) << "log files left behind";
    guards_.clear();
  }
  static int port() { return server_->port(); }

  static test::TempDirectory* dir_;
  static stunnel_testing::Material* material_;
  static stunnel_testing::Tls_echo_server* server_;
  static forker_stand_in::Process* forker_;
  std::vector<std::unique_ptr<test::SettingGuard<std::string>>> guards_;
};
test::TempDirectory* StunnelTunnel::dir_ = nullptr;
stunnel_testing::Material* StunnelTunnel::material_ = nullptr;
stunnel_testing::Tls_echo_server* StunnelTunnel::server_ = nullptr;
forker_stand_in::Process* StunnelTunnel::forker_ = nullptr;

TEST_F(StunnelTunnel, ReachesTheServerByBothForkPaths) {
  const std::size_t before = open_descriptors();
  for (bool helper : {false, true}) {
    std::vector<std::string> logged;
    t x = connect("localhost", port(), {.unique_id = 7,
                                        .use_fork_exec_helper = helper,
                                        .write_to_log = [&](const std::string& s) { logged.push_back(s); },
                                        .verify_cert = false});
    EXPECT_EQ(helper, std::holds_alternative<FEFork>(x.pid));
    EXPECT_FALSE(x.verified);
    EXPECT_EQ(x.logfile, "");
    EXPECT_EQ(exchange(x, "ping over TLS\n"), "ping over TLS\n") << "helper " << helper;
    const pid_t child = static_cast<pid_t>(getpid(x.pid));
    disconnect(x);
    EXPECT_FALSE(x.fd);
    EXPECT_EQ(x.port, port());
    EXPECT_TRUE(logged.empty());
    if (!helper) {
      EXPECT_EQ(::kill(child, 0), -1);  // collected
    }
  }
  // The echo server in this process closes its side once it reads the end.
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors() == before; }))
      << open_descriptors() << " descriptors open, " << before << " before";
}

// A process with one of its standard descriptors closed makes a plain-fork
// tunnel: the descriptors made for the child (its configuration pipe, its
// end of the socket pair, its log) may take that number, and must still
// reach the child where it looks for them, not be replaced by its streams.
// Each row runs in a forked child of the test, so that the test process
// keeps its own descriptors (the server goes on serving in this process).
TEST_F(StunnelTunnel, PlainForkTunnelWorksWithAStandardDescriptorClosed) {
  for (const int closed : {0, 1, 2}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 3;  // raised
      try {
        ::close(closed);
        t x = connect("localhost", port(), {.use_fork_exec_helper = false, .verify_cert = false});
        code = exchange(x, "ping\n") == "ping\n" ? 0 : 2;
        disconnect(x);
      } catch (...) {
      }
      std::_Exit(code);
    }
    int status = 0;
    ASSERT_EQ(retry_eintr([&] { return ::waitpid(pid, &status, 0); }), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "descriptor " << closed << " closed: " << status;
  }
}

TEST_F(StunnelTunnel, CertificateAndHostAreVerified) {
  struct Case {
    std::string host;
    std::string ca_dir;
    bool helper;
    std::string diagnosis;  // "" when the tunnel works
  };
  const std::vector<Case> cases = {
      {"localhost", material_->certs, false, ""},
      {"localhost", material_->certs, true, ""},
      {"127.0.0.1", material_->certs, false, "Stunnel.Stunnel_verify_error(\"Subject checks failed\")"},
      {"localhost", material_->other_certs, true, "Stunnel.Stunnel_verify_error(\"self-signed certificate\")"},
  };
  for (const auto& c : cases) {
    test::SettingGuard<std::string> ca(certificate_path(), c.ca_dir);
    t x = connect(c.host, port(), {.use_fork_exec_helper = c.helper, .verify_cert = true, .extended_diagnosis = true});
    EXPECT_TRUE(x.verified);
    ASSERT_NE(x.logfile, "");
    const std::string answer = exchange(x, "secret\n");
    disconnect(x);
    std::string diagnosis;
    try {
      diagnose_failure(x);
    } catch (const Exn& e) {
      diagnosis = exn_text(e);
    }
    EXPECT_EQ(answer, c.diagnosis.empty() ? "secret\n" : "") << c.host << " " << c.ca_dir;
    EXPECT_EQ(diagnosis, c.diagnosis) << c.host << " " << c.ca_dir;
    ::unlink(x.logfile.c_str());
  }
}

TEST_F(StunnelTunnel, RefusedConnectionIsDiagnosed) {
  t x = connect("127.0.0.1", stunnel_testing::closed_port(), {.verify_cert = false, .extended_diagnosis = true});
  EXPECT_EQ(exchange(x, "x"), "");
  disconnect(x);
  try {
    diagnose_failure(x);
    ADD_FAILURE() << "no diagnosis";
  } catch (const Stunnel_error& e) {
    EXPECT_EQ(e.text(), "Connection refused");
  }
  ::unlink(x.logfile.c_str());
}

TEST_F(StunnelTunnel, HelperChildrenAreLeftRunningOrKilled) {
  t x;
  x.pid = FEFork{forkhelpers::safe_close_and_exec({}, "/bin/sleep", {"60"})};
  const pid_t child = static_cast<pid_t>(getpid(x.pid));
  disconnect(x, false, false);
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_TRUE(std::get<FEFork>(x.pid).handle.connection);
  disconnect(x, false, true);
  EXPECT_FALSE(std::get<FEFork>(x.pid).handle.connection);  // its end was reported
}

TEST_F(StunnelTunnel, CachedTunnelsAreReused) {
  double now = 1e9;
  stunnel_cache::Cache cache([&] { return now; });
  t first = cache.connect("localhost", port(), false);  // none cached: a new one
  EXPECT_EQ(exchange(first, "one\n"), "one\n");
  const auto pid = getpid(first.pid);
  cache.add(std::move(first));
  t again = cache.connect("localhost", port(), false);
  EXPECT_EQ(getpid(again.pid), pid);
  EXPECT_EQ(exchange(again, "two\n"), "two\n");
  cache.add(std::move(again));
  cache.flush();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace q4::stunnel
