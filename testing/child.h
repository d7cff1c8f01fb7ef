// Child processes and waiting for what they do, for tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace q4::test {

// A program run as a child process, its standard output and error appended
// to the file `out`. Killed (SIGKILL) and reaped when the owner goes away or
// another child is moved in. A program that cannot be started leaves
// `pid` at -1.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::string& out);
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_now(); }

  // Kills and reaps the child now; nothing when there is none.
  void kill_now() noexcept;

  pid_t pid = -1;
};

// The contents of the file at path; empty when it cannot be read.
std::string slurp(const std::string& path);

// Asks cond every 10 ms until it holds or `seconds` have passed; its last answer.
bool wait_until(const std::function<bool()>& cond, double seconds = 10);

// Asks every 10 ms, for up to `seconds`, whether every other thread of the
// process sleeps (state S in /proc/self/task); its last answer. A test forks
// once it holds: a thread that is starting, or has just woken, may hold a
// lock of the sanitizers' allocator, and a child forked then would find it
// held for good (that allocator is not made ready for fork).
bool wait_until_other_threads_sleep(double seconds = 10);

// Waits up to `seconds` for the children `pids` to end, reaping them; kills
// (SIGKILL) and reaps those still running then. Gives how many exited with
// status 0.
int reap_children(const std::vector<pid_t>& pids, double seconds);

// Seconds from t0 to now.
double since(std::chrono::steady_clock::time_point t0);

// How far the resident memory of a forked child grew above where it stood
// when `f` started, at its highest while `f` ran, in bytes; -1 when f raised
// or the child could not report. Runs f in a child of the calling process, so
// that nothing before it counts and nothing it leaves behind stays; f must
// not rely on other threads. Under AddressSanitizer the figure also holds
// its shadow memory and the blocks held in its quarantine.
std::int64_t peak_memory_growth(const std::function<void()>& f);

}  // namespace q4::test
