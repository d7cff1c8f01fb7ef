// A thread wrapper with one process-wide run policy. A thread made by
// `create` either starts at once or is kept pending until the policy, its
// start time (through the default alarm state) or a `join` lets it run.
//
// Every wrapped function runs inside a catch-all: an exception that escapes
// it ends only that thread, is logged at debug level and is otherwise dropped.
// The policy, the pending set and the counters live under one module lock
// (`lock()`); the counters are also atomic so that they can be read without it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/process.h"

namespace q4::threadext::thread {

// How long a new thread may be kept back.
struct No_wait {};
struct No_limit {};  // no start time
struct Wait_at_most {
  double seconds;
};
using wait_limit = std::variant<No_wait, No_limit, Wait_at_most>;

struct Start_all {};
struct Limit {
  std::int64_t max_running;
  std::optional<double> max_wait;
};
// Asked at every decision, with the module lock held: it must not call any
// operation of this wrapper.
struct Custom {
  std::function<wait_limit()> g;
};
using policy = std::variant<Start_all, Limit, Custom>;

class native;           // a platform thread
struct pending_thread;  // a thread kept back, started at most once

struct Running {
  std::shared_ptr<native> thread;
};
// Stays Pending after the thread has started.
struct Pending {
  std::shared_ptr<pending_thread> record;
};
using t = std::variant<Running, Pending>;

// Runs f in a thread of its own, now or later; returns at once. Throws
// Unix_error when a platform thread cannot be made, and whatever a Custom
// policy throws.
t create(std::function<void()> f, wait_limit wait = No_limit{});

// Read without the module lock.
std::int64_t running_threads();
std::int64_t pending_threads();

// Replaces the policy (initially Start_all) and starts what it allows.
void set_policy(policy p);

// The Running handle of the calling thread.
t self();

// The platform thread's id for Running; minus the record's sequence number
// for Pending, even once started.
std::int64_t id(const t& h);

// Waits for the thread to end. A pending thread not yet started is started at
// once, whatever the policy; a killed one has nothing to wait for. When its
// platform thread cannot be made, Unix_error is raised and the thread stays
// pending with its function, to be started by a later join or by the policy.
// (Every operation that starts pending threads may raise that error: create,
// set_policy; where nobody waits for the outcome, the finishing step of a
// thread and a start-time alarm, it is logged.)
void join(const t& h);

// Removes a pending thread that has not started; it never starts afterwards,
// neither by its start time nor by a join. Throws Invalid_argument("Thread.kill:
// not implemented") for a thread that exists.
void kill(const t& h);

// The module lock.
std::mutex& lock();

// Platform operations.
//
// `exit` ends the calling thread: it throws `Exit`, which unwinds the stack
// (destructors run) to the thread's entry. A wrapped thread then ends without
// the finishing step: it stays counted in `running_threads` and starts no
// pending thread. Any other thread ends at whatever entry catches it. `Exit`
// derives from no standard exception, so only catch-alls meet it; one on the
// way that does not rethrow it keeps the thread alive, which is why this
// module's own catch-alls rethrow it.
struct Exit {};
[[noreturn]] void exit();

// `delay` sleeps for the whole time, signals notwithstanding (not at all for
// d <= 0, where it yields); the waits block until the descriptor is ready,
// the timed ones give false when the time (seconds; negative: no limit) runs
// out. The operations below throw Unix_error on failure, EINTR included,
// except delay and wait_pid, which wait on after EINTR. A time that is not a
// number is refused with Invalid_argument("Threadext.Thread.<operation>: time
// is not a number") and an infinite one waits for ever (io.h, Waiting times).
void delay(double seconds);
void yield();
void wait_read(int fd);
void wait_write(int fd);
bool wait_timed_read(int fd, double timeout);
bool wait_timed_write(int fd, double timeout);

// The descriptors of each list that are ready to read, to write or with an
// exceptional condition (priority data), in the order given, once at least
// one is or when `timeout` seconds pass (timeout < 0: no limit). Any
// descriptor number may appear; one that is not open raises EBADF.
struct Ready {
  std::vector<int> read, write, except;
  bool operator==(const Ready&) const = default;
};
Ready select(const std::vector<int>& read, const std::vector<int>& write, const std::vector<int>& except,
             double timeout);

// Waits for the child pid (-1: any child) to end; gives its id and status.
std::pair<pid_t, unixext::Process_status> wait_pid(pid_t pid);

// Changes the calling thread's signal mask and gives the signals that were
// blocked before (ascending). The trailing underscore keeps the name clear of
// the C library's `sigmask` macro.
enum class sigmask_command { set_mask, block, unblock };
std::vector<int> sigmask_(sigmask_command cmd, const std::vector<int>& signals);

// Waits until one of `signals` (which the calling thread should block) is
// pending for the thread or the process, takes it and gives its number.
int wait_signal(const std::vector<int>& signals);

}  // namespace q4::threadext::thread

namespace q4::threadext {

// Runs f(x) for each x in a wrapped thread of its own and joins them all in
// list order (starting any still pending). Gives the (x, exception) pairs of
// the calls that failed, the most recently recorded first. When a thread
// cannot be made (Unix_error from create or join), that error propagates
// while the threads already made run on or stay pending, to run later: they
// share f, a copy of each x and the failure list with this call, and keep
// them alive for as long as any of them may still run. So whatever f refers
// to must outlive those threads too.
template <class X, class F>
std::vector<std::pair<X, std::exception_ptr>> thread_iter_all_exns(F f, const std::vector<X>& xs) {
  struct Shared {
    explicit Shared(F g) : f(std::move(g)) {}
    F f;
    std::mutex failures_lock;
    std::vector<std::pair<X, std::exception_ptr>> failures;  // under failures_lock
  };
  auto shared = std::make_shared<Shared>(std::move(f));
  std::vector<thread::t> handles;
  auto join_all = [&] {
    for (const auto& h : handles) thread::join(h);
  };
  try {
    for (const auto& x : xs) {
      handles.push_back(thread::create([shared, x] {
        try {
          shared->f(x);
        } catch (const thread::Exit&) {
          throw;
        } catch (...) {
          std::lock_guard g(shared->failures_lock);
          shared->failures.emplace(shared->failures.begin(), x, std::current_exception());
        }
      }));
    }
  } catch (...) {
    join_all();
    throw;
  }
  join_all();
  std::lock_guard g(shared->failures_lock);
  return std::move(shared->failures);
}

// `thread_iter_all_exns`, then rethrows the failure recorded last, if any.
template <class X, class F>
void thread_iter(F f, const std::vector<X>& xs) {
  auto failures = thread_iter_all_exns(std::move(f), xs);
  if (!failures.empty()) std::rethrow_exception(failures.front().second);
}

// Sleeps forever.
[[noreturn]] void keep_alive();

}  // namespace q4::threadext
