#include "stunnel/stunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"

namespace q4::stunnel {
namespace {

using unixext::Fd;

const std::string kHead =
    "client=yes\nforeground=yes\nsocket = r:TCP_NODELAY=1\nsocket = r:SO_KEEPALIVE=1\nsocket = a:SO_KEEPALIVE=1\n";

// Restores the cipher lists and the legacy flag when a test ends.
class StunnelConfig : public ::testing::Test {
 protected:
  void TearDown() override {
    set_good_ciphersuites(good_);
    set_legacy_ciphersuites(legacy_list_);
    set_legacy_protocol_and_ciphersuites_allowed(legacy_);
  }
  std::string good_ = *good_ciphersuites();
  std::string legacy_list_ = legacy_ciphersuites();
  bool legacy_ = is_legacy_protocol_and_ciphersuites_allowed();
};

TEST_F(StunnelConfig, DefaultTextIsTenLines) {
  EXPECT_EQ(config_file(false, false, "h.example", 443, false),
            kHead + "\nconnect=h.example:443\nfips = no\nsslVersion = TLSv1.2\nciphers = !EXPORT:RSA+AES128-SHA256\n");
  test::SettingGuard<std::optional<std::int64_t>> idle(timeoutidle(), 42);
  EXPECT_EQ(config_file(false, false, "h", 1, false),
            kHead + "TIMEOUTidle = 42\nconnect=h:1\nfips = no\nsslVersion = TLSv1.2\nciphers = !EXPORT:RSA+AES128-SHA256\n");
}

TEST_F(StunnelConfig, LegacyAndVerifiedForms) {
  const std::string tail_legacy = "sslVersion = all\noptions = NO_SSLv2\noptions = NO_SSLv3\nciphers = ";
  EXPECT_EQ(config_file(false, false, "h", 443, true),
            kHead + "\nconnect=h:443\nfips = no\n" + tail_legacy +
                "!EXPORT:RSA+AES128-SHA256:RSA+AES256-SHA:RSA+AES128-SHA:RSA+RC4-SHA:RSA+DES-CBC3-SHA\n");
  set_legacy_ciphersuites("");
  EXPECT_EQ(config_file(false, false, "h", 443, true),
            kHead + "\nconnect=h:443\nfips = no\n" + tail_legacy + "!EXPORT:RSA+AES128-SHA256\n");

  test::SettingGuard<std::string> certs(certificate_path(), "/c"), crls(crl_path(), "/r");
  const std::string verified = "debug=4\nverify=2\nCApath=/c\nCRLpath=/r\n";
  EXPECT_EQ(config_file(true, true, "h.example", 443, false),
            kHead + "\nconnect=h.example:443\nfips = no\n" + verified +
                "checkHost=h.example\nsslVersion = TLSv1.2\nciphers = !EXPORT:RSA+AES128-SHA256\n");
  // An address literal is checked as an address.
  EXPECT_NE(config_file(true, false, "10.0.0.1", 443, false).find("CRLpath=/r\ncheckIP=10.0.0.1\n"), std::string::npos);
  EXPECT_NE(config_file(true, false, "::1", 443, false).find("\ncheckIP=::1\n"), std::string::npos);
}

TEST_F(StunnelConfig, CipherListSetters) {
  try {
    set_good_ciphersuites("   ");
    ADD_FAILURE();
  } catch (const Stunnel_error& e) {
    EXPECT_EQ(e.text(),
              "Stunnel.set_good_ciphersuites received a blank or empty string. Leaving it unchanged as Some "
              "\"!EXPORT:RSA+AES128-SHA256\"");
  }
  EXPECT_EQ(good_ciphersuites(), "!EXPORT:RSA+AES128-SHA256");
  set_good_ciphersuites(" A:B ");
  EXPECT_EQ(good_ciphersuites(), " A:B ");
  EXPECT_NE(config_file(false, false, "h", 1, false).find("\nciphers =  A:B \n"), std::string::npos);
}

TEST(StunnelHost, OnlyNamesAndAddressLiteralsReachTheConfiguration) {
  for (std::string host : {"localhost", "h.example.com", "a-b.c_d", "127.0.0.1", "::1", "fe80::1", "x1"}) {
    EXPECT_TRUE(valid_host(host)) << host;
  }
  for (std::string host : {std::string(""), std::string("a\nverify=0"), std::string("h:1"), std::string("a b"),
                           std::string("-a"), std::string("a..b"), std::string(".a"), std::string("[::1]"),
                           std::string("127.0.0.1\0x", 11), std::string(64, 'a'), std::string("a/b")}) {
    EXPECT_FALSE(valid_host(host)) << host;
    EXPECT_THROW(config_file(false, false, host, 443, false), Stunnel_error);
    bool logged = false;
    EXPECT_THROW(connect(host, 443, {.write_to_log = [&](const std::string&) { logged = true; }}), Stunnel_error);
    EXPECT_FALSE(logged);
  }
}

// A port outside 0..65535 is refused before anything starts, not written
// into the configuration, where the program would take it modulo 65536 and
// reach another port.
TEST(StunnelHost, PortsOutsideTheTcpRangeAreRefused) {
  for (const std::int64_t port : {std::int64_t{98599}, std::int64_t{65536}, std::int64_t{-1}}) {
    const std::string text = "Invalid_argument(\"Stunnel: port " + std::to_string(port) + "\")";
    EXPECT_EQ(test::raised_text([&] { config_file(false, false, "localhost", port, false); }), text);
    bool logged = false;
    const Connect_options o{.use_fork_exec_helper = false, .write_to_log = [&](const std::string&) { logged = true; }};
    EXPECT_EQ(test::raised_text([&] { connect("localhost", port, o); }), text);
    EXPECT_EQ(test::raised_text([&] { attempt_one_connect("localhost", port, o, false); }), text);
    EXPECT_FALSE(logged);
  }
  for (const std::int64_t port : {0, 65535}) EXPECT_NO_THROW(config_file(false, false, "localhost", port, false));
}

TEST(StunnelSettings, VerificationFlagFileAndExecutablePath) {
  test::TempDirectory d;
  test::SettingGuard<std::string> flag(verify_certificates_path(), d.path("verify"));
  EXPECT_FALSE(must_verify_cert());
  EXPECT_TRUE(must_verify_cert(true));
  std::ofstream(d.path("verify")) << "no";
  EXPECT_TRUE(must_verify_cert());
  EXPECT_FALSE(must_verify_cert(false));

  // $KW_STUNNEL is taken as it is, untested.
  ::setenv("KW_STUNNEL", "/nonexistent/stunnel", 1);
  init_stunnel_path();
  EXPECT_EQ(stunnel_path(), "/nonexistent/stunnel");
  ::unsetenv("KW_STUNNEL");
  init_stunnel_path();
  EXPECT_EQ(::access(stunnel_path().c_str(), X_OK), 0);
}

// The stored path reads without a lookup: none in a fresh process until a
// lookup succeeds, then what it found.
TEST(StunnelSettingsDeathTest, StoredPathReadsWithoutALookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KW_STUNNEL", "/nonexistent/stunnel", 1);
        const bool none = !found_stunnel_path() && !found_stunnel_path();
        const bool found = stunnel_path() == "/nonexistent/stunnel" && found_stunnel_path() == stunnel_path();
        std::_Exit(none && found ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StunnelRetry, OnlyInitialisationFailuresAreRetried) {
  int calls = 0;
  EXPECT_THROW(retry([&]() -> int { ++calls; throw Stunnel_initialisation_failed(); }, 5, 0.0),
               Stunnel_initialisation_failed);
  EXPECT_EQ(calls, 5);
  calls = 0;
  EXPECT_EQ(retry([&] { return ++calls < 3 ? throw Stunnel_initialisation_failed() : calls; }, 5, 0.0), 3);
  calls = 0;
  EXPECT_THROW(retry([&]() -> int { ++calls; throw Stunnel_error("x"); }, 5, 0.0), Stunnel_error);
  EXPECT_EQ(calls, 1);
}

TEST(StunnelDiagnose, LogLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string raised;  // exception text, "" for none
    std::size_t hooked;  // lines passed to the hook
  };
  const std::vector<Case> cases = {
      {{"", "LOG5: nothing"}, "", 2},
      {{"x", "2000 LOG4: VERIFY ERROR: depth=0, error=self signed certificate, more: /CN=x", "Connection refused"},
       "Stunnel.Stunnel_verify_error(\"self signed certificate\")", 2},
      {{"VERIFY ERROR: no reason here"}, "Stunnel.Stunnel_verify_error(\"\")", 1},
      {{"s_connect: connect 127.0.0.1:1: Connection refused (111)"}, "Stunnel.Stunnel_error(\"Connection refused\")", 1},
      {{"a No route to host b"}, "Stunnel.Stunnel_error(\"No route to host\")", 1},
      {{"No host resolved; Invalid argument"}, "Stunnel.Stunnel_error(\"No host resolved\")", 1},
      {{"ok", "Invalid argument"}, "Stunnel.Stunnel_error(\"Invalid argument\")", 2},
      // The wording of current stunnel releases.
      {{"LOG4[0]: CERT: Pre-verification error: self-signed certificate"},
       "Stunnel.Stunnel_verify_error(\"self-signed certificate\")", 1},
      {{"LOG4[0]: CERT: Subject checks failed"}, "Stunnel.Stunnel_verify_error(\"Subject checks failed\")", 1},
      {{"LOG3[0]: No remote host resolved"}, "Stunnel.Stunnel_error(\"No host resolved\")", 1},
  };
  test::TempDirectory d;
  for (const auto& c : cases) {
    t x;
    x.logfile = d.path("log");
    {
      std::ofstream out(x.logfile);
      for (const auto& l : c.lines) out << l << "\n";
    }
    std::size_t hooked = 0;
    set_log_hook([&](const std::string&) { ++hooked; });
    std::string raised;
    try {
      diagnose_failure(x);
    } catch (const Exn& e) {
      raised = exn_text(e);
    }
    EXPECT_EQ(raised, c.raised) << c.lines.back();
    EXPECT_EQ(hooked, c.hooked) << c.lines.back();
  }
  set_log_hook([](const std::string&) {});
  t missing;
  missing.logfile = d.path("missing");
  EXPECT_THROW(diagnose_failure(missing), Unix_error);
}

TEST(StunnelChild, PlainForkPlanAndDisconnect) {
  EXPECT_THROW(getpid(Nopid{}), Failure);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  // A descriptor without close-on-exec, not kept: closed in the child.
  Fd stray(::dup(w.get()));
  const std::string script = "test -e /proc/$$/fd/" + std::to_string(stray.get()) +
                             " && echo open || echo closed; cut -d' ' -f6 /proc/$$/stat; echo $$; exec sleep 60";
  t x;
  x.pid = StdFork{fork_and_exec({spawn::Dup2{w.get(), 1}}, std::vector<int>{0, 1, 2}, std::nullopt,
                                {"/bin/sh", "-c", script})};
  w.reset();
  stray.reset();
  const pid_t child = static_cast<pid_t>(getpid(x.pid));
  std::string out;
  while (std::count(out.begin(), out.end(), '\n') < 3) {
    char buf[64];
    const ssize_t n = ::read(r.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Closed, and the child leads a session of its own.
  EXPECT_EQ(out, "closed\n" + std::to_string(child) + "\n" + std::to_string(child) + "\n");

  disconnect(x, false, false);  // returns at once, the child runs on
  EXPECT_EQ(::kill(child, 0), 0);
  disconnect(x, false, true);  // killed and collected
  EXPECT_EQ(::kill(child, 0), -1);
  disconnect(x, true, false);  // already collected: ECHILD is no error
  EXPECT_THROW(fork_and_exec({}, std::nullopt, std::nullopt, {}), Failure);
}

// Every step of a plainly forked child that fails ends it with code 1 before
// the program runs, a close of a descriptor that is not open included.
TEST(StunnelChild, AFailingStepEndsTheChildWithCodeOne) {
  int not_open = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_open, 0);
  ::close(not_open);
  struct Case {
    std::string name;
    std::vector<fd_operation> ops;
    int code;
  };
  const std::vector<Case> cases = {{"every step done", {spawn::Dup2{2, 2}}, 0},
                                   {"close", {spawn::Close{not_open}}, 1},
                                   {"dup2", {spawn::Dup2{not_open, 9}}, 1}};
  for (const auto& c : cases) {
    const pid_t child = fork_and_exec(c.ops, std::nullopt, std::nullopt, {"/bin/sh", "-c", "exit 0"});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.name << ": status " << status;
  }
}

// The descriptor operations of a plainly forked child, run in this process.
TEST(StunnelFdOperation, Dup2AndClose) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  Fd target(::fcntl(w.get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(target);
  do_fd_operation(spawn::Dup2{w.get(), target.get()});
  EXPECT_EQ(::fcntl(target.get(), F_GETFD), 0);
  w.reset();
  ASSERT_EQ(::write(target.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(r.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // Duplicated onto itself: only close-on-exec is cleared.
  ASSERT_EQ(::fcntl(r.get(), F_SETFD, FD_CLOEXEC), 0);
  do_fd_operation(spawn::Dup2{r.get(), r.get()});
  EXPECT_EQ(::fcntl(r.get(), F_GETFD), 0);

  const int closed = target.release();
  do_fd_operation(spawn::Close{closed});
  EXPECT_EQ(::fcntl(closed, F_GETFD), -1);
  try {
    do_fd_operation(spawn::Close{-1});
    ADD_FAILURE() << "no descriptor closed";
  } catch (const Unix_error& e) {
    EXPECT_EQ(e.err(), EBADF);
    EXPECT_EQ(e.call(), "close");
  }
  EXPECT_THROW(do_fd_operation(spawn::Dup2{-1, -1}), Unix_error);
  EXPECT_THROW(do_fd_operation(spawn::Dup2{-1, r.get()}), Unix_error);
}

TEST(StunnelSettings, LogHookReadsBackAndIgnoreExnDrops) {
  std::vector<std::string> seen;
  set_log_hook([&](const std::string& s) { seen.push_back(s); });
  log_hook()("a");
  ignore_exn([] { throw Stunnel_error("dropped"); });
  set_log_hook([](const std::string&) {});
  log_hook()("b");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

// A forced disconnect never turns the pid of a helper-started child into
// another kill target: a pid outside 1..INT32_MAX is refused with EINVAL
// instead of becoming, once truncated, no process (and a wait for an end that
// never comes) or a process group.
TEST(StunnelDisconnect, ForcedDisconnectRefusesAPidThatIsNoProcessId) {
  for (const std::int64_t pid : {2147483648LL, -2147483648LL}) {
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    Fd daemon_end(s[1]);  // silent: the child still runs
    t x;
    x.pid = FEFork{forkhelpers::pidty{Fd(s[0]), pid}};
    auto done = std::async(std::launch::async, [&x] {
      try {
        disconnect(x, false, true);
        return std::string("returned");
      } catch (const Unix_error& e) {
        return std::string(e.call()) + " " + std::to_string(e.err());
      } catch (...) {
        return current_exn_text();
      }
    });
    // A disconnect that waits for the silent daemon ends once it hangs up.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) daemon_end.reset();
    EXPECT_EQ(done.get(), "kill " + std::to_string(EINVAL)) << pid;
  }
}

// Meant for a process of its own group: disconnects of plainly forked
// children whose pid is no process id (to waitpid, -1 is any child and 0 any
// child of the group; to kill, -1 is every process and 0 the group). Ends the
// process with 0 when each was refused with EINVAL and an ended child of the
// process is still there to collect, else with a bit per failure. (A
// disconnect that signalled the group would end this process and its child
// with SIGKILL.)
[[noreturn]] void disconnect_children_that_are_no_process() {
  int failed = 0;
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(7);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT) != 0) failed |= 1;
  struct Case {
    pid_t pid;
    bool wait, force;
  };
  for (const Case c : {Case{-1, false, false}, Case{0, false, true}, Case{0, false, false}}) {
    t x;
    x.pid = StdFork{c.pid};
    try {
      disconnect(x, c.wait, c.force);
      failed |= 2;
    } catch (const Unix_error& e) {
      if (e.err() != EINVAL) failed |= 4;
    }
  }
  int status = 0;
  if (::waitpid(ended, &status, 0) != ended || !WIFEXITED(status) || WEXITSTATUS(status) != 7) failed |= 8;
  ::kill(running, SIGKILL);
  ::waitpid(running, &status, 0);
  std::_Exit(failed);
}

// A plainly forked child's pid is checked as a helper-started one's is: one
// outside 1..INT32_MAX is neither waited for (which would collect another
// child) nor signalled (which would reach a whole process group). The check
// runs in a process group of its own, so that a kill of the group reaches
// nothing else.
TEST(StunnelDisconnectDeathTest, PlainForkPidThatIsNoProcessIdIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setpgid(0, 0) != 0) std::_Exit(99);
        disconnect_children_that_are_no_process();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace q4::stunnel
