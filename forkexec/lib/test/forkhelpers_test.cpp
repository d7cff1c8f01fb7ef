#include "forkexec/lib/forkhelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/numbers.h"
#include "forkexec/lib/fecomms.h"
#include "forkexec/testing/launch.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/descriptors.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"

namespace q4::forkhelpers {
namespace {

using unixext::Fd;
using K = process_status::Kind;
using Wait = std::pair<std::int64_t, process_status>;

using test::open_descriptors;

std::pair<Fd, Fd> make_pipe() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {Fd(p[0]), Fd(p[1])};
}

// Blocks until fd is readable or hung up (at most ten seconds).
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// ---- Against a scripted daemon: what the client sends, and in which order.

// Serves one conversation on "<dir>/main": records the Setup and the names of
// the descriptors in their order of arrival, then answers as told. Exec is
// answered with `exec_answers` and then the raw bytes `tail`, all in one
// write, so that the client finds every one of them there when it has read
// the first; unless they end with Finished, the conversation stays open
// until the client leaves (ten seconds at most, so that a client waiting for
// more fails instead of hanging).
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string& dir, fe::ferpc setup_answer,
                 std::vector<fe::ferpc> exec_answers = {fe::Execed{42}, fe::Finished{fe::Wsignaled{9}}},
                 std::string tail = {})
      : dir_(dir), server_(fecomms::open_unix_domain_sock_server(dir + "/main")) {
    thread_ = std::thread([this, answer = std::move(setup_answer), exec_answers = std::move(exec_answers),
                           tail = std::move(tail)] {
      try {
        serve(answer, exec_answers, tail);
      } catch (...) {
      }
    });
  }
  ~ScriptedDaemon() { finish(); }
  std::string path() const { return dir_ + "/main"; }
  // Waits until the conversation is over; `setup` and `names` are then complete.
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(server_.get(), SHUT_RDWR);
    thread_.join();
  }

  fe::setup_cmd setup;
  std::vector<std::string> names;

 private:
  void serve(const fe::ferpc& answer, const std::vector<fe::ferpc>& exec_answers, const std::string& tail) {
    Fd conn(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    setup = std::get<fe::Setup>(fecomms::read_raw_rpc(conn.get())).cmd;
    if (!std::holds_alternative<fe::Setup_response>(answer)) {
      fecomms::write_raw_rpc(conn.get(), answer);
      return;
    }
    Fd fd_server = fecomms::open_unix_domain_sock_server(dir_ + "/fds");
    fecomms::write_raw_rpc(conn.get(), fe::Setup_response{{dir_ + "/fds"}});
    Fd fd_conn(::accept4(fd_server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (std::size_t i = 0; i < setup.id_to_fd_map.size(); ++i) {
      auto [fd, name] = fecomms::receive_named_fd(fd_conn.get());
      names.push_back(name.substr(0, name.find('\0')));
    }
    (void)std::get<fe::Exec>(fecomms::read_raw_rpc(conn.get()));
    std::string answers;
    for (const auto& m : exec_answers) answers += fecomms::frame_of_ferpc(m);
    unixext::really_write_string(conn.get(), answers + tail);
    if (exec_answers.empty() || !std::holds_alternative<fe::Finished>(exec_answers.back())) {
      char byte;
      while (readable(conn.get()) && ::read(conn.get(), &byte, 1) > 0) {
      }
    }
  }

  std::string dir_;
  Fd server_;
  std::thread thread_;
};

class ForkhelpersScripted : public test::TempDir {};

TEST_F(ForkhelpersScripted, SetupListsStreamsTwoThenOneAndPassesOneFirst) {
  ScriptedDaemon daemon(dir, fe::Setup_response{});
  test::SettingGuard<std::string> socket(main_socket(), daemon.path());
  auto [r, w] = make_pipe();
  Exec_options o;
  o.stdout_fd = w.get();
  o.stderr_fd = r.get();
  o.fds = {{"mine", w.get()}};
  o.syslog = Syslog_with_key{"k"};
  pidty h = safe_close_and_exec(o, "/bin/prog", {"a", "mine"});
  EXPECT_EQ(getpid(h), 42);
  EXPECT_EQ(string_of_pidty(h), "(FEFork (" + std::to_string(h.connection.get()) + ",42))");
  EXPECT_EQ(waitpid(h), (Wait{42, {K::signaled, 9}}));
  EXPECT_FALSE(h.connection);
  daemon.finish();

  const auto& c = daemon.setup;
  EXPECT_EQ(c.cmdargs, (std::vector<std::string>{"/bin/prog", "a", "mine"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/sbin:/usr/sbin:/bin:/usr/bin"}));
  ASSERT_EQ(c.id_to_fd_map.size(), 3u);
  EXPECT_EQ(c.id_to_fd_map[0].second, 2);
  EXPECT_EQ(c.id_to_fd_map[1].second, 1);
  EXPECT_EQ(c.id_to_fd_map[2], (std::pair<std::string, std::optional<std::int64_t>>{"mine", std::nullopt}));
  EXPECT_EQ(c.id_to_fd_map[0].first.size(), 36u);
  EXPECT_EQ(c.syslog_stdout, (fe::syslog_stdout_t{true, "k"}));
  EXPECT_FALSE(c.redirect_stderr_to_stdout);
  EXPECT_EQ(daemon.names,
            (std::vector<std::string>{c.id_to_fd_map[1].first, c.id_to_fd_map[0].first, "mine"}));
}

TEST_F(ForkhelpersScripted, SyslogChoicesAndEnvironmentOnTheWire) {
  struct Case {
    syslog_stdout choice;
    fe::syslog_stdout_t wire;
  };
  const std::vector<Case> cases = {{No_syslogging{}, {false, std::nullopt}},
                                   {Syslog_default_key{}, {true, std::nullopt}},
                                   {Syslog_with_key{"key"}, {true, "key"}}};
  for (const auto& k : cases) {
    test::TempDirectory d;
    ScriptedDaemon daemon(d.dir(), fe::Setup_response{});
    test::SettingGuard<std::string> socket(main_socket(), daemon.path());
    Exec_options o;
    o.syslog = k.choice;
    o.env = std::vector<std::string>{"A=1", "B=2"};
    o.redirect_stderr_to_stdout = true;
    pidty h = safe_close_and_exec(o, "/bin/x", {});
    daemon.finish();
    EXPECT_EQ(daemon.setup.syslog_stdout, k.wire);
    EXPECT_EQ(daemon.setup.env, (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_TRUE(daemon.setup.redirect_stderr_to_stdout);
    EXPECT_TRUE(daemon.setup.id_to_fd_map.empty());
  }
}

TEST_F(ForkhelpersScripted, WrongAnswersFailAndCloseTheConnection) {
  const std::size_t before = open_descriptors();
  {
    ScriptedDaemon daemon(dir, fe::Execed{1});
    test::SettingGuard<std::string> socket(main_socket(), daemon.path());
    try {
      safe_close_and_exec({}, "/bin/x", {});
      ADD_FAILURE();
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), "Failed to communicate with forking executioner");
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  test::SettingGuard<std::string> socket(main_socket(), path("nobody"));
  EXPECT_THROW(safe_close_and_exec({}, "/bin/x", {}), Unix_error);
  EXPECT_EQ(open_descriptors(), before);
}

// Only ids of single processes are taken from the daemon: kill(2) would take
// the others (or what pid_t truncates them to) as this process's group, every
// process, or another process.
TEST_F(ForkhelpersScripted, PidsThatAreNotProcessIdsAreRefused) {
  EXPECT_TRUE(is_process_id(1));
  EXPECT_TRUE(is_process_id(2147483647));
  const std::int64_t bad[] = {0, -1, -2147483648LL, 2147483648LL, 4294967295LL, 4294967296LL, 4294967297LL};
  const std::size_t before = open_descriptors();
  for (const std::int64_t pid : bad) {
    EXPECT_FALSE(is_process_id(pid)) << pid;
    errno = 0;
    EXPECT_EQ(signal_child(pidty{Fd(), pid}, 0), -1) << pid;
    EXPECT_EQ(errno, EINVAL) << pid;

    {
      test::TempDirectory d;
      ScriptedDaemon daemon(d.dir(), fe::Setup_response{}, {fe::Execed{pid}, fe::Finished{fe::Wexited{0}}});
      test::SettingGuard<std::string> socket(main_socket(), daemon.path());
      try {
        safe_close_and_exec({}, "/bin/x", {});
        ADD_FAILURE() << "accepted " << pid;
      } catch (const Failure& e) {
        EXPECT_TRUE(e.message().starts_with("This should never happen: Forkhelpers.safe_close_and_exec")) << pid;
      }
    }
    EXPECT_EQ(open_descriptors(), before) << pid;
  }
  EXPECT_EQ(signal_child(pidty{Fd(), ::getpid()}, 0), 0);
}

// A child whose kill fails (here: it is gone, and the daemon never reports
// its end) does not hold the call past its time limit.
TEST_F(ForkhelpersScripted, TimeLimitHoldsWhenTheKillFails) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  ScriptedDaemon daemon(dir, fe::Setup_response{}, {fe::Execed{gone}});
  test::SettingGuard<std::string> socket(main_socket(), daemon.path());
  test::TempDirectory logs_dir;
  test::SettingGuard<std::string> logs(log_directory(), logs_dir.dir());
  EXPECT_THROW(execute_command_get_output("/bin/sleep", {"60"}, {.timeout = 0.2}), Subprocess_timeout);
  daemon.finish();
  EXPECT_EQ(logs_dir.entries(), 0u) << "temporary files left behind";
}

// A killed child whose end is never reported (here the daemon names a
// process that is not its child and never sends Finished; a child stuck in
// an uninterruptible wait looks the same) holds the call for the grace only.
// The scripted daemon leaves after ten seconds, which ends the test should
// the call wait for it.
TEST_F(ForkhelpersScripted, TimeLimitHoldsWhenTheEndIsNeverReported) {
  test::Child named({"/bin/sleep", "60"}, path("sleep.out"));
  ASSERT_GT(named.pid, 0);
  ScriptedDaemon daemon(dir, fe::Setup_response{}, {fe::Execed{named.pid}});
  test::SettingGuard<std::string> socket(main_socket(), daemon.path());
  test::SettingGuard<double> grace(kill_grace(), 0.5);
  test::TempDirectory logs_dir;
  test::SettingGuard<std::string> logs(log_directory(), logs_dir.dir());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(test::raised_text([] { execute_command_get_output("/bin/sleep", {"60"}, {.timeout = 0.5}); }),
            "Forkhelpers.Subprocess_timeout");
  EXPECT_LT(test::since(t0), 8.0) << "the call returned only when the daemon left";
  int status = 0;
  ASSERT_EQ(::waitpid(named.pid, &status, 0), named.pid);
  named.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the process named was not killed";
  daemon.finish();
  EXPECT_EQ(logs_dir.entries(), 0u) << "temporary files left behind";
}

// The end of a child is read from what the daemon has sent by the time the
// call looks, even when that is after the time limit: here the limit is 0, so
// the deadline has passed before the call reads anything, while Finished came
// with Execed. A Finished already there gives the child's status; only part of
// one gives Subprocess_timeout without a kill (the conversation is out of
// step). The process the daemon names stays alive in every case.
TEST_F(ForkhelpersScripted, EndAlreadyReportedAtTheDeadlineGivesTheStatus) {
  const std::string finished = fecomms::frame_of_ferpc(fe::Finished{fe::Wexited{3}});
  struct Case {
    std::string name;
    std::vector<fe::ferpc> finished;
    std::string tail;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"exited 0", {fe::Finished{fe::Wexited{0}}}, "", "no failure"},
      {"exited 3", {fe::Finished{fe::Wexited{3}}}, "", "Forkhelpers.Spawn_internal_error(\"\", \"\", _)"},
      {"half of Finished", {}, finished.substr(0, finished.size() / 2), "Forkhelpers.Subprocess_timeout"},
  };
  for (const auto& c : cases) {
    test::TempDirectory d;
    test::Child named({"/bin/sleep", "60"}, d.path("sleep.out"));
    ASSERT_GT(named.pid, 0);
    std::vector<fe::ferpc> answers = {fe::Execed{named.pid}};
    answers.insert(answers.end(), c.finished.begin(), c.finished.end());
    ScriptedDaemon daemon(d.dir(), fe::Setup_response{}, answers, c.tail);
    test::SettingGuard<std::string> socket(main_socket(), daemon.path());
    test::TempDirectory logs_dir;
    test::SettingGuard<std::string> logs(log_directory(), logs_dir.dir());
    EXPECT_EQ(test::raised_text([] { execute_command_get_output("/bin/sleep", {"60"}, {.timeout = 0}); }), c.outcome)
        << c.name;
    daemon.finish();
    // A kill sent by the call decides the process's end, whatever comes after it.
    int status = 0;
    ASSERT_EQ(::kill(named.pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(named.pid, &status, 0), named.pid);
    named.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.name << ": the process named was killed";
    EXPECT_EQ(logs_dir.entries(), 0u) << c.name << ": temporary files left behind";
  }
}

TEST(ForkhelpersHandle, DontwaitpidAfterTheDaemonHasGone) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  ::close(s[1]);
  pidty h{Fd(s[0]), 7};
  dontwaitpid(h);
  EXPECT_FALSE(h.connection);
}

// ---- Against the stand-in daemon.

class Forkhelpers : public test::TempDir {
 protected:
  static void SetUpTestSuite() {
    daemon_dir_ = new test::TempDirectory("q4-forker");
    daemon_ = new forker_stand_in::Process(Q4_FORKER_BIN, daemon_dir_->path("main"));
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete daemon_dir_;
  }
  void SetUp() override {
    socket_ = std::make_unique<test::SettingGuard<std::string>>(main_socket(), daemon_->socket_path());
    logs_ = std::make_unique<test::SettingGuard<std::string>>(log_directory(), dir);
  }
  void TearDown() override {
    EXPECT_EQ(entries(), 0u) << "temporary files left behind";
    logs_.reset();
    socket_.reset();
  }

  static test::TempDirectory* daemon_dir_;
  static forker_stand_in::Process* daemon_;
  std::unique_ptr<test::SettingGuard<std::string>> socket_, logs_;
};
test::TempDirectory* Forkhelpers::daemon_dir_ = nullptr;
forker_stand_in::Process* Forkhelpers::daemon_ = nullptr;

TEST_F(Forkhelpers, OutputErrorTextAndEnvironment) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"/bin/echo", {"hello", "world"}, std::nullopt, "hello world\n", ""},
      {"/bin/sh", {"-c", "echo out; echo err >&2"}, std::nullopt, "out\n", "err\n"},
      {"/usr/bin/env", {}, std::nullopt, "PATH=/sbin:/usr/sbin:/bin:/usr/bin\n", ""},
      {"/usr/bin/env", {}, std::vector<std::string>{"A=1", "B= two"}, "A=1\nB= two\n", ""},
      // No input given: stream 0 is not the caller's.
      {"/bin/sh", {"-c", "cat; echo done"}, std::nullopt, "done\n", ""},
  };
  const std::size_t before = open_descriptors();
  for (const auto& c : cases) {
    Command_options o;
    o.env = c.env;
    EXPECT_EQ(execute_command_get_output(c.cmd, c.args, o), std::make_pair(c.out, c.err)) << c.cmd;
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Forkhelpers, BadEndsRaise) {
  try {
    execute_command_get_output("/bin/sh", {"-c", "echo o; echo e >&2; exit 3"});
    ADD_FAILURE();
  } catch (const Spawn_internal_error& e) {
    EXPECT_EQ(e.err(), "e\n");
    EXPECT_EQ(e.out(), "o\n");
    EXPECT_EQ(e.status(), (process_status{K::exited, 3}));
  }
  try {
    execute_command_get_output("/bin/sh", {"-c", "kill -9 $$"});
    ADD_FAILURE();
  } catch (const Spawn_internal_error& e) {
    EXPECT_EQ(e.status(), (process_status{K::signaled, 9}));
  }
  // A program that cannot be started ends with code 127 in the stand-in.
  try {
    execute_command_get_output("/nonexistent/program", {});
    ADD_FAILURE();
  } catch (const Spawn_internal_error& e) {
    EXPECT_EQ(e.status(), (process_status{K::exited, 127}));
  }

  struct Case {
    std::string script;
    std::string text;
  };
  const std::vector<Case> cases = {{"exit 0", ""},
                                   {"exit 3", "Forkhelpers.Subprocess_failed(3)"},
                                   {"kill -9 $$", "Forkhelpers.Subprocess_killed(9)"},
                                   {"kill -15 $$", "Forkhelpers.Subprocess_killed(15)"}};
  for (const auto& c : cases) {
    pidty h = safe_close_and_exec({}, "/bin/sh", {"-c", c.script});
    std::string text;
    try {
      waitpid_fail_if_bad_exit(h);
    } catch (const Exn& e) {
      text = exn_text(e);
    }
    EXPECT_EQ(text, c.text) << c.script;
    EXPECT_FALSE(h.connection);
  }
}

TEST_F(Forkhelpers, TimeoutKillsTheChild) {
  const std::size_t before = open_descriptors();
  Command_options o;
  o.timeout = 0.5;
  const std::string pid_file = path("pid");
  EXPECT_THROW(execute_command_get_output("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 60", pid_file}, o),
               Subprocess_timeout);
  // The child was killed and its end reported before the timeout was raised.
  const std::string pid = unixext::string_of_file(pid_file);
  ASSERT_EQ(::unlink(pid_file.c_str()), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(int_of_string(pid.substr(0, pid.find('\n')))), 0), -1);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Forkhelpers, InputIsWrittenUnderTheDeadline) {
  const std::size_t before = open_descriptors();
  EXPECT_EQ(execute_command_get_output_send_stdin("/bin/cat", {}, "abc"), std::make_pair(std::string("abc"), std::string()));
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(execute_command_get_output_send_stdin("/bin/cat", {}, big).first.size(), big.size());

  // A child that never reads: the write is bounded by the time limit.
  Command_options o;
  o.timeout = 0.5;
  EXPECT_THROW(execute_command_get_output_send_stdin("/bin/sleep", {"60"}, big, o), Subprocess_timeout);

  // A child that stops reading: EPIPE as an error, not a signal, once the child has ended.
  try {
    execute_command_get_output_send_stdin("/bin/sh", {"-c", "exec 0<&-; echo closed"}, big);
    ADD_FAILURE();
  } catch (const Unix_error& e) {
    EXPECT_EQ(e.err(), EPIPE);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Forkhelpers, NamedDescriptorsAndNohang) {
  auto [in_r, in_w] = make_pipe();
  auto [out_r, out_w] = make_pipe();
  Exec_options o;
  o.stdin_fd = in_r.get();
  o.fds = {{"result", out_w.get()}};
  // Copies one line of its input to the descriptor named "result".
  pidty h = safe_close_and_exec(o, "/bin/sh", {"-c", "read x; echo \"got $x\" >&$1", "sh", "result"});
  in_r.reset();
  out_w.reset();
  EXPECT_EQ(waitpid_nohang(h), (Wait{0, {K::exited, 0}}));
  EXPECT_TRUE(h.connection);
  unixext::really_write_string(in_w.get(), "line\n");
  EXPECT_EQ(unixext::really_read_string(out_r.get(), 9), "got line\n");
  ASSERT_TRUE(readable(h.connection.get()));
  EXPECT_EQ(waitpid_nohang(h), (Wait{h.pid, {K::exited, 0}}));
  EXPECT_FALSE(h.connection);
}

TEST_F(Forkhelpers, DontwaitpidReleasesTheChild) {
  auto [r, w] = make_pipe();
  pidty h = safe_close_and_exec({.stdout_fd = w.get()}, "/bin/sh", {"-c", "read x; echo ok"});
  w.reset();
  dontwaitpid(h);
  EXPECT_FALSE(h.connection);
  // The child runs on (its stream 0 is /dev/null, so it ends at once) and the daemon serves on.
  EXPECT_EQ(unixext::really_read_string(r.get(), 3), "ok\n");
  EXPECT_EQ(execute_command_get_output("/bin/echo", {"still"}).first, "still\n");

  // Released after its end was reported: the write to a closed conversation is ignored.
  pidty done = safe_close_and_exec({}, "/bin/true", {});
  ASSERT_TRUE(readable(done.connection.get()));
  dontwaitpid(done);
}

TEST_F(Forkhelpers, DaemonSurvivesClientsThatVanish) {
  auto [r, w] = make_pipe();
  {  // connects and leaves
    Fd c = fecomms::open_unix_domain_sock_client(main_socket().get());
  }
  {  // sends garbage
    Fd c = fecomms::open_unix_domain_sock_client(main_socket().get());
    unixext::really_write_string(c.get(), "999999999999{");
  }
  fe::setup_cmd setup;
  setup.cmdargs = {"/bin/true"};
  setup.id_to_fd_map = {{"a", 1}, {"b", 2}};
  {  // sends Setup and leaves without reading the answer
    Fd c = fecomms::open_unix_domain_sock_client(main_socket().get());
    fecomms::write_raw_rpc(c.get(), fe::Setup{setup});
  }
  {  // passes one of two descriptors and leaves
    Fd c = fecomms::open_unix_domain_sock_client(main_socket().get());
    fecomms::write_raw_rpc(c.get(), fe::Setup{setup});
    const auto answer = std::get<fe::Setup_response>(fecomms::read_raw_rpc(c.get()));
    Fd f = fecomms::open_unix_domain_sock_client(answer.response.fd_sock_path);
    fecomms::send_named_fd(f.get(), "a", w.get());
  }
  {  // a descriptor socket reached by another process is refused
    Fd c = fecomms::open_unix_domain_sock_client(main_socket().get());
    fecomms::write_raw_rpc(c.get(), fe::Setup{setup});
    const auto answer = std::get<fe::Setup_response>(fecomms::read_raw_rpc(c.get()));
    const std::string reach = "import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])";
    EXPECT_NO_THROW(execute_command_get_output("/usr/bin/python3", {"-c", reach, answer.response.fd_sock_path}));
    ASSERT_TRUE(readable(c.get()));
    EXPECT_THROW(fecomms::read_raw_rpc(c.get()), End_of_file);
  }
  w.reset();
  EXPECT_EQ(execute_command_get_output("/bin/echo", {"alive"}).first, "alive\n");
}

TEST_F(Forkhelpers, LogfileResults) {
  auto kept = with_logfile_fd(
      "kept", [](int fd) { unixext::really_write_string(fd, "text"); return 5; }, false);
  auto& ok = std::get<Succeeded<int>>(kept);
  EXPECT_EQ(ok.value, 5);
  EXPECT_EQ(ok.text.rfind(dir + "/kept", 0), 0u);
  EXPECT_EQ(ok.text.substr(ok.text.size() - 4), ".log");
  EXPECT_EQ(unixext::string_of_file(ok.text), "text");
  EXPECT_EQ(::unlink(ok.text.c_str()), 0);

  auto read = with_logfile_fd("read", [](int fd) { unixext::really_write_string(fd, "abc"); });
  EXPECT_EQ(std::get<Succeeded<Unit>>(read).text, "abc");

  for (bool delete_log : {true, false}) {
    auto failed = with_logfile_fd(
        "failed", [](int fd) -> int {
          unixext::really_write_string(fd, "why");
          throw Not_found();
        },
        delete_log);
    auto& f = std::get<Failed>(failed);
    EXPECT_EQ(f.text, "why");
    EXPECT_EQ(exn_text(f.exn), "Not_found");
  }
}

}  // namespace
}  // namespace q4::forkhelpers
