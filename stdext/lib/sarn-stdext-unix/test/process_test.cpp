/*
 * Tests process helpers by starting real children: pid files, spawning, capturing output, double
 * forks, closing descriptors, killing and daemonizing. Anything that would damage the test program
 * itself, such as closing its descriptors or forbidding forks, is done in a child whose exit code
 * or report carries the result back. The failing second fork is provoked by a system-call filter
 * that a fork handler installs in new children while a flag is set. The closed-descriptor tests
 * repeat their checks for several sets of standard descriptors missing at the start.
 */
#include "stdext/lib/sarn-stdext-unix/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <iterator>

#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/standard_fds.h"
#include "testing/temp_dir.h"

namespace q4::unixext {
namespace {

using UnixextProcess = q4::test::TempDir;

TEST_F(UnixextProcess, Pidfiles) {
  pidfile_write(path("pid"));
  EXPECT_EQ(pidfile_read(path("pid")), ::getpid());
  // The number must begin at the first character, so " 42" gives nothing, while text after it is
  // ignored: "-7x" gives -7.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {" 42", std::nullopt}, {"42\n", 42}, {"", std::nullopt}, {"-7x", -7}, {"abc", std::nullopt}};
  for (const auto& [text, want] : cases) {
    write_string_to_file(path("p"), text);
    EXPECT_EQ(pidfile_read(path("p")), want) << text;
  }
  EXPECT_THROW(pidfile_read(path("missing")), q4::Unix_error);
}

TEST(UnixextSpawn, SpawnvpStatuses) {
  pid_t seen = 0;
  EXPECT_EQ(spawnvp([&](pid_t p) { seen = p; }, "sh", {"sh", "-c", "exit 3"}),
            (Process_status{Process_status::Kind::exited, 3}));
  EXPECT_GT(seen, 0);
  // A failure of the callback is dropped and the child is still waited for; 127 is the status when
  // the program cannot be run.
  EXPECT_EQ(spawnvp([](pid_t) { throw Failure("ignored"); }, "/no/such/program", {"x"}),
            (Process_status{Process_status::Kind::exited, 127}));
  EXPECT_EQ(spawnvp("sh", {"sh", "-c", "kill -9 $$"}), (Process_status{Process_status::Kind::signaled, SIGKILL}));
}

// A file without "#!" is run by the shell, as execvp does, found by its path
// or through PATH, with the arguments after the program name.
TEST_F(UnixextProcess, SpawnvpRunsScriptsWithoutInterpreterLine) {
  write_string_to_file(path("plain"), "exit 4\n");
  // Exits with its first argument, so the code 5 below shows that the arguments reach the script
  // in the right places.
  write_string_to_file(path("with-args"), "exit \"$1\"\n");
  ASSERT_EQ(::chmod(path("plain").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("with-args").c_str(), 0755), 0);
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer that getenv gave.
  const std::string saved = old ? old : "";
  // The first directory does not exist, so the search has to carry on past it to find the scripts.
  ASSERT_EQ(::setenv("PATH", ("/nonexistent:" + dir + ":/bin:/usr/bin").c_str(), 1), 0);
  const struct {
    std::string prog;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {path("plain"), {"plain"}, 4},
      {"plain", {"plain"}, 4},
      {"with-args", {"with-args", "5", "ignored"}, 5},
      {"no-such-program", {"x"}, 127},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spawnvp(c.prog, c.args), (Process_status{Process_status::Kind::exited, c.code})) << c.prog;
  if (old) ::setenv("PATH", saved.c_str(), 1);
  else ::unsetenv("PATH");
}

TEST(UnixextSpawn, ExecvGetOutput) {
  auto [pid, fd] = execv_get_output("/bin/sh", {"sh", "-c", "echo hello; echo err >&2"});
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Reading to the end comes before the wait, since a child with a full pipe could not exit. "err"
  // went to standard error and must not appear.
  EXPECT_EQ(string_of_fd(fd), "hello\n");
  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto [pid2, fd2] = execv_get_output("sh", {"sh"});  // no path search
  EXPECT_EQ(string_of_fd(fd2), "");
  ::close(fd2);
  ASSERT_EQ(::waitpid(pid2, &status, 0), pid2);
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST_F(UnixextProcess, DoubleForkRunsDetached) {
  const std::string marker = path("ran");
  double_fork([&] {
    write_string_to_file(marker, "yes");
    throw Failure("dropped");
  });
  // The function runs in a detached process that cannot be waited for, so the test polls for its
  // marker, up to 20 seconds.
  wait_for_path(marker, [](double) { ::usleep(20000); }, 20);
  EXPECT_EQ(string_of_file(marker), "yes");
}

// Runs f in a child and gives the child's exit code.
int in_child(const std::function<int()>& f) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and buffered output inherited from the test program, which would
  // otherwise run or appear twice.
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 255, so it is not mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// From now on every new process of the caller's fails with EAGAIN.
bool forbid_forks() {
  // A match jumps to the last entry and anything else falls through to ALLOW. Jumps count from the
  // next instruction: the clone test at index 1 skips 4 and lands on 1 + 1 + 4 = 6, the EAGAIN
  // entry. Adding or removing an entry means adjusting these offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // Without no_new_privs an unprivileged process may not install a filter. Neither setting can be
  // undone, and children inherit both.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// While set, every child forked by ::fork cannot fork in its turn.
std::atomic<bool> children_cannot_fork{false};
// Runs in each child that ::fork creates in this program. Exit code 99 ends a child that could not
// install the filter, so it does not go on able to fork.
void on_fork_in_child() {
  if (children_cannot_fork && !forbid_forks()) ::_exit(99);
}

TEST_F(UnixextProcess, DoubleForkReportsAFailingSecondFork) {
  // Tries the filter in a child first, because it could not be removed from the test program
  // again.
  if (in_child([] { return forbid_forks() && ::fork() < 0 && errno == EAGAIN ? 0 : 1; }) != 0)
    GTEST_SKIP() << "no system-call filters here";
  // Fork handlers cannot be unregistered, so the static registers this one only once even if the
  // test is repeated; the flag decides whether it acts.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, on_fork_in_child) == 0;
  ASSERT_TRUE(registered);
  const std::string marker = path("ran");
  children_cannot_fork = true;
  try {
    // The first fork succeeds, as the test program has no filter. Its child then cannot fork, and
    // that EAGAIN has to travel back to the caller here.
    double_fork([&] { write_string_to_file(marker, "yes"); });
    ADD_FAILURE() << "no failure reported";
  } catch (const q4::Unix_error& e) {
    EXPECT_EQ(e.err(), EAGAIN);
  }
  children_cannot_fork = false;
  EXPECT_FALSE(file_exists(marker));
}

TEST(UnixextCloseFds, KeepsOnlyTheListed) {
  EXPECT_EQ(in_child([] {
              // A descriptor at 40 or above leaves a gap after the low ones, so closing must not
              // stop at the first unused number.
              int high = ::fcntl(0, F_DUPFD, 40);
              const int keep[] = {3};
              ::dup2(high, 3);
              close_all_fds_except(keep);
              bool ok = ::fcntl(3, F_GETFD) >= 0;
              for (int fd : {0, 1, 2, 4, high}) ok = ok && ::fcntl(fd, F_GETFD) < 0;
              return ok ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([] {
              close_all_fds_except({});
              for (int fd : {0, 1, 2}) {
                if (::fcntl(fd, F_GETFD) >= 0) return 1;
              }
              return 0;
            }),
            0);
  EXPECT_GT(get_max_fd(), 0);
}

TEST(UnixextKill, KillAndWait) {
  // Neither 0 nor a pid without a process is an error.
  EXPECT_NO_THROW(kill_and_wait(0));
  EXPECT_NO_THROW(kill_and_wait(0x3ffffff0));  // no /proc entry
  // Starts a 30-second sleep and polls its command line up to 200 times, 5 ms apart, so for about
  // a second.
  auto start = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child runs the program so that its command line is stable.
    for (int i = 0; i < 200 && string_of_file("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) != 0; ++i)
      ::usleep(5000);
    return pid;
  };
  pid_t a = start();
  // With a timeout of 0 there is no time to see the process go, so it is reported as alive
  // although the signal was sent; the waitpid below reaps it.
  EXPECT_THROW(kill_and_wait(a, SIGTERM, 0.0), Process_still_alive);
  ::waitpid(a, nullptr, 0);
  pid_t b = start();
  EXPECT_NO_THROW(kill_and_wait(b, SIGTERM, 5.0));  // a zombie shows an empty command line
  ::waitpid(b, nullptr, 0);
}

TEST(UnixextSignals, Names) {
  EXPECT_EQ(string_of_signal(SIGKILL), "SIGKILL");
  EXPECT_EQ(string_of_signal(SIGPROF), "SIGPROF");
  // A signal outside the known names yields a text with its number rather than a failure.
  EXPECT_EQ(string_of_signal(SIGTSTP), "(tydecl signal " + std::to_string(SIGTSTP) + " with an unknown name)");
}

// The standard descriptors a process may start with closed (`prog <&-`, a
// supervisor that closes them), alone and together.
const std::vector<int> kClosedAtEntry[] = {{}, {0}, {1}, {2}, {0, 1}, {0, 1, 2}};

std::string closed_names(const std::vector<int>& closed) {
  std::string out = "closed:";
  for (int fd : closed) out += " " + std::to_string(fd);
  return out;
}

// The daemon leads no session and has /dev/null on 0, 1 and 2, inherited by
// what it executes, whichever of them were closed when it started.
TEST(UnixextDaemonize, GrandchildIsDetachedWithNullOnStandardFds) {
  // Taken before forking, to compare with the session of the daemon.
  const pid_t our_session = ::getsid(0);
  for (const auto& closed : kClosedAtEntry) {
    const std::string report = test::with_standard_fds_closed(closed, [&] {
      daemonize();
      // Equal session and process ids would mean a session leader, which could still acquire a
      // controlling terminal.
      const bool detached = ::getsid(0) != our_session && ::getsid(0) != ::getpid();
      return (detached ? "detached " : "in a session of its own ") + test::standard_fds_report();
    });
    EXPECT_EQ(report, "detached null null null") << closed_names(closed);
  }
}

// The program writes into the pipe whichever descriptors its parent lacks.
TEST(UnixextSpawn, ExecvGetOutputWithStandardFdsClosed) {
  for (const auto& closed : kClosedAtEntry) {
    const std::string report = test::with_standard_fds_closed(closed, [] {
      auto [pid, fd] = execv_get_output("/bin/sh", {"sh", "-c", "echo hello"});
      const std::string out = string_of_fd(fd);
      ::close(fd);
      // Exit status and output go into one report, so a program that wrote correctly but then
      // failed is noticed too.
      return out + "exit " + std::to_string(waitpid(pid).second.code);
    });
    EXPECT_EQ(report, "hello\nexit 0") << closed_names(closed);
  }
}

}  // namespace
}  // namespace q4::unixext
