#include "message-switch/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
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
  std::atomic<bool> started{false};
};

// Never destroyed: the scheduler thread may outlive static destruction.
state& st() {
  static state* s = new state;
  return *s;
}

}  // namespace

std::int64_t now() { return static_cast<std::int64_t>(std::ceil(unixext::gettimeofday())); }

handle one_shot(const time& t, std::string name, std::function<void()> f) {
  const std::int64_t deadline =
      std::visit([](auto x) -> std::int64_t {
        if constexpr (std::is_same_v<decltype(x), Absolute>) return x.t;
        else return now() + x.s;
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
  if (s.started.exchange(true)) return;
  std::thread([] {
    static const debug::Logger& log = *new debug::Logger(debug::Make("protocol_unix_scheduler"));  // outlives exit
    for (;;) {
      try {
        main_loop();
      } catch (...) {
        log.error("Scheduler thread: %s", current_exn_text().c_str());
      }
    }
  }).detach();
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
