/*
 * Runs and reaps child processes, polls for conditions against a deadline, and measures memory
 * growth in a fork. The timed waits for threads and children both go through wait_until. A pid of
 * -1 means nothing is left to reap, in a Child as in the working copy reap_children keeps, so a
 * reaped process is not signalled again. Thread states and memory figures are parsed from text
 * under /proc/self.
 */
#include "testing/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/defer.h"
#include "base/syscall.h"

namespace q4::test {

Child::Child(std::vector<std::string> argv, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file must be open on 1 before 1 is duplicated onto 2; both then share one open file.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which live until the spawn has returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child& Child::operator=(Child&& o) noexcept {
  kill_now();
  pid = std::exchange(o.pid, -1);
  return *this;
}

void Child::kill_now() noexcept {
  // kill() takes 0 or -1 as a group of processes, so neither may get past here.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more after the deadline, so a change during the last sleep counts and zero seconds
  // still gives one answer.
  return cond();
}

bool wait_until_other_threads_sleep(double seconds) {
  const std::string self = std::to_string(::gettid());
  return wait_until(
      [&] {
        DIR* tasks = ::opendir("/proc/self/task");
        if (!tasks) return false;
        bool asleep = true;
        while (const dirent* e = ::readdir(tasks)) {
          const std::string tid = e->d_name;
          // The calling thread is running while it looks, so counting it would keep the answer
          // false.
          if (tid == "." || tid == ".." || tid == self) continue;
          // "tid (name) S ...": the state follows the name's closing parenthesis.
          const std::string stat = slurp("/proc/self/task/" + tid + "/stat");
          // A name may itself hold a parenthesis: in "7 (a)b) S" the last one is at 6 and the
          // state at 8. A thread gone since the listing reads as empty and does not count as
          // awake.
          const auto close = stat.rfind(')');
          if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'S') asleep = false;
        }
        ::closedir(tasks);
        return asleep;
      },
      seconds);
}

int reap_children(const std::vector<pid_t>& pids, double seconds) {
  std::vector<pid_t> running = pids;
  int succeeded = 0;
  const auto reap = [&](pid_t& pid, int options) {
    int status = 0;
    // With WNOHANG a child still running gives 0, not its pid, and stays in the list.
    if (pid > 0 && ::waitpid(pid, &status, options) == pid) {
      pid = -1;
      succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  };
  wait_until(
      [&] {
        for (pid_t& pid : running) reap(pid, WNOHANG);
        return std::all_of(running.begin(), running.end(), [](pid_t p) { return p < 0; });
      },
      seconds);
  for (pid_t& pid : running) {
    if (pid > 0) ::kill(pid, SIGKILL);
    // Blocks until the killed child is collected; death by signal fails WIFEXITED and adds
    // nothing.
    reap(pid, 0);
  }
  return succeeded;
}

namespace {

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); -1 when absent.
std::int64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::istringstream fields(line.substr(key.size()));
    std::int64_t kib = -1;
    fields >> kib;
    // The field is in kB: 2048 becomes 2097152 bytes.
    return kib < 0 ? -1 : kib * 1024;
  }
  return -1;
}

}  // namespace

std::int64_t peak_memory_growth(const std::function<void()>& f) {
  // The child's figure comes back through a page shared with it.
  void* page = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  const auto unmap = defer([page] { ::munmap(page, sizeof(std::int64_t)); });
  auto* growth = static_cast<std::int64_t*>(page);
  *growth = -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Writing 5 resets the peak (VmHWM) to the present resident size.
    if (std::ofstream("/proc/self/clear_refs") << "5") {
      const std::int64_t before = status_bytes("VmRSS:");
      try {
        f();
        const std::int64_t peak = status_bytes("VmHWM:");
        if (before >= 0 && peak >= 0) *growth = peak - before;
      } catch (...) {
      }
    }
    // Leaves without running the exit handlers and static destructors copied from the parent.
    std::_Exit(0);
  }
  retry_eintr([pid] { return ::waitpid(pid, nullptr, 0); });
  // Read after the child has ended and before unmap runs.
  return *growth;
}

}  // namespace q4::test
