#include "message-switch/scheduler/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "brel-idl/lib/debug.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::message_switch_unix::protocol_unix_scheduler {
namespace {

struct event {
  std::int64_t id;
  std::string name;
  std::function<void()> fn;
};

// The schedule maps a deadline to its events, the most recently added first.
struct state {
  std::mutex lock;  // guards schedule and next_id
  std::map<std::int64_t, std::vector<event>> schedule;
  std::int64_t next_id = 0;
  std::shared_ptr<delay::t> wake = delay::make();
  std::mutex start_lock;  // guards started
  bool started = false;   // the scheduler thread runs
};

// The process's scheduler, made at first use. Never destroyed: the scheduler
// thread may outlive static destruction.
constinit std::atomic<state*> current{nullptr};

state& st() {
  if (auto* s = current.load(std::memory_order_acquire)) return *s;
  auto* made = new state;
  state* seen = nullptr;
  if (current.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made one first
  return *seen;
}

// A child of fork forgets its parent's scheduler: its locks may be held by
// threads that are not there, its thread is not there, and its events are
// the parent's, which must not run in the child. The child makes its own at
// its first use. Registered when the program is loaded, so that no fork can
// miss it.
[[gnu::constructor]] void register_fork_handler() {
  (void)::pthread_atfork(nullptr, nullptr, [] { current.store(nullptr, std::memory_order_relaxed); });
}

// a + b, held to what an int64 holds: a deadline beyond the clock is its last second.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::int64_t now() { return static_cast<std::int64_t>(std::ceil(unixext::gettimeofday())); }

handle one_shot(const time& t, std::string name, std::function<void()> f) {
  const std::int64_t deadline =
      std::visit([](auto x) -> std::int64_t {
        if constexpr (std::is_same_v<decltype(x), Absolute>) return x.t;
        else return saturating_add(now(), x.s);
      }, t);
  auto& s = st();
  std::lock_guard g(s.lock);
  const std::int64_t id = s.next_id++;
  auto& list = s.schedule[deadline];
  list.insert(list.begin(), event{id, std::move(name), std::move(f)});
  delay::signal(*s.wake);
  return {deadline, id};
}

void cancel(const handle& h) {
  auto& s = st();
  std::lock_guard g(s.lock);
  auto& list = s.schedule[h.deadline];
  std::erase_if(list, [&](const event& e) { return e.id == h.id; });
}

bool process_expired() {
  const std::int64_t t = now();
  std::vector<event> due;
  auto& s = st();
  {
    std::lock_guard g(s.lock);
    auto end = s.schedule.upper_bound(t);
    for (auto it = s.schedule.begin(); it != end; ++it)
      for (auto& e : it->second) due.push_back(std::move(e));
    s.schedule.erase(s.schedule.begin(), end);
  }
  std::reverse(due.begin(), due.end());
  for (auto& e : due) {
    try {
      e.fn();
    } catch (...) {
    }
  }
  return !due.empty();
}

void main_loop() {
  auto& s = st();
  for (;;) {
    while (process_expired()) {
    }
    std::int64_t next;
    {
      std::lock_guard g(s.lock);
      next = s.schedule.empty() ? now() + 3600 : s.schedule.begin()->first;
    }
    delay::wait(*s.wake, static_cast<double>(next - now()));
  }
}

void start() {
  auto& s = st();
  std::lock_guard g(s.start_lock);
  if (s.started) return;
  // Made here rather than as a static of the thread, whose first use could
  // meet a fork midway; outlives exit, as the thread does.
  const debug::Logger* log = new debug::Logger(debug::Make("protocol_unix_scheduler"));
  try {
    std::thread([log] {
      for (;;) {
        try {
          main_loop();
        } catch (...) {
          log->error("Scheduler thread: %s", current_exn_text().c_str());
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    delete log;
    throw Unix_error(e.code().value(), "pthread_create");
  }
  s.started = true;
}

namespace delay {
std::shared_ptr<t> make() { return threadext::delay::make(); }
bool wait(t& d, double seconds) { return threadext::delay::wait(d, std::max(seconds, 0.0)); }
void signal(t& d) { threadext::delay::signal(d); }
Pre_signalled::Pre_signalled() : Exn("Message_switch_unix.Protocol_unix_scheduler.Delay.Pre_signalled") {}
}  // namespace delay

namespace dump {
dump make() {
  auto& s = st();
  std::lock_guard g(s.lock);
  const std::int64_t t = now();
  dump out;
  for (const auto& [deadline, list] : s.schedule)
    for (const auto& e : list) out.push_back({deadline - t, e.name});
  return out;
}
}  // namespace dump

}  // namespace q4::message_switch_unix::protocol_unix_scheduler
