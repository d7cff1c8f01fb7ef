// A piece of work on a thread of its own that a test interrupts with a
// signal while it waits in a system call, so that the call fails with EINTR.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"

namespace q4::test {

// The numbers of the system calls poll(2) waits in.
inline const std::vector<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

class Interruptible {
 public:
  // Starts `work` at once. While the object lives, SIGUSR1 runs a handler
  // installed without SA_RESTART; the previous disposition comes back after.
  // `syscalls` are the numbers (SYS_read, ...) of the calls the work is
  // expected to wait in.
  Interruptible(std::function<void()> work, std::vector<long> syscalls) : syscalls_(std::move(syscalls)) {
    struct sigaction a {};
    a.sa_handler = [](int) { handled().fetch_add(1); };
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;
    sigaction(SIGUSR1, &a, &previous_);
    thread_ = std::thread([this, work = std::move(work)] {
      tid_.store(::gettid());
      try {
        work();
      } catch (...) {
        failure_ = std::current_exception();
      }
      ended_.store(true);
    });
  }
  ~Interruptible() {
    if (thread_.joinable()) thread_.join();
    sigaction(SIGUSR1, &previous_, nullptr);
  }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

  // Waits until the work sleeps in one of the expected system calls (true),
  // or has ended or a minute has passed (false).
  bool wait_asleep() {
    bool asleep = false;
    wait_until(
        [&] {
          if (ended_.load()) return true;
          const pid_t tid = tid_.load();
          asleep = tid > 0 && asleep_in_syscall(tid);
          return asleep;
        },
        60);
    return asleep;
  }

  // Delivers SIGUSR1 to the work's thread and waits until its handler ran
  // (true), or until the work has ended without it (false: also when the
  // work had ended, or was joined, before the call).
  bool interrupt() {
    if (!thread_.joinable() || ended_.load()) return false;
    const int before = handled().load();
    if (pthread_kill(thread_.native_handle(), SIGUSR1) != 0) return false;
    while (handled().load() == before) {
      if (ended_.load()) return handled().load() != before;
      std::this_thread::yield();
    }
    return true;
  }

  // Waits for the work to end and rethrows what it raised.
  void join() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static std::atomic<int>& handled() {
    static std::atomic<int> n{0};
    return n;
  }

  bool asleep_in_syscall(pid_t tid) const {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    if (!(syscall >> number)) return false;
    for (long s : syscalls_)
      if (s == number) return true;
    return false;
  }

  std::vector<long> syscalls_;
  struct sigaction previous_ {};
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> ended_{false};
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace q4::test
