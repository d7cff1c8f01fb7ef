// A process-wide timer service with whole-second deadlines.
//
// A caller schedules a named function to run once, at an absolute time or
// after a number of seconds, and may cancel it by the handle it got back. One
// scheduler thread (started by `start`) runs the functions that fall due and
// otherwise sleeps until the earliest deadline, in an interruptible wait that
// a new timer cuts short. Functions run in the scheduler thread without the
// scheduler lock, so they may schedule and cancel; what they throw is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-threads/delay.h"

namespace q4::message_switch_unix::protocol_unix_scheduler {

// A Unix time in seconds.
struct Absolute {
  std::int64_t t = 0;
  bool operator==(const Absolute&) const = default;
};
// Seconds from now.
struct Delta {
  std::int64_t s = 0;
  bool operator==(const Delta&) const = default;
};
using time = std::variant<Absolute, Delta>;

// (deadline, id).
struct handle {
  std::int64_t deadline = 0;
  std::int64_t id = 0;
  bool operator==(const handle&) const = default;
};

// The system time rounded up to the next whole second.
std::int64_t now();

// Schedules f under name and wakes a sleeping scheduler thread. The deadline
// is t itself, or now() plus the seconds (held to what an int64 holds, so
// that a delay beyond the clock is never due). Events of one deadline run in the
// order they were scheduled.
handle one_shot(const time& t, std::string name, std::function<void()> f);

// Takes the events of that id out of the deadline's list. An event that has
// already run is not affected; the scheduler thread is not woken.
void cancel(const handle& h);

// Runs every event whose deadline is at or before now(): latest deadline
// first, and within one deadline in scheduling order. True when any was due.
bool process_expired();

// The scheduler thread's body: runs what falls due, then sleeps until the
// next deadline (an hour when nothing is scheduled). Never returns; lets
// through only the readiness wait's Unix_error.
[[noreturn]] void main_loop();

// Starts the scheduler thread unless it runs already; may be called from
// several threads at once. The thread lives to the end of the process. A
// child of fork has a scheduler of its own, which starts empty and without
// its thread: its first `start` makes one. Raises Unix_error(err,
// "pthread_create") when the thread cannot be made; the next call tries
// again.
void start();

// The interruptible wait of the scheduler thread.
namespace delay {
using t = threadext::delay::t;
std::shared_ptr<t> make();
// True when the seconds passed, false when a signal ended the wait (or one was
// pending). Zero or fewer seconds return at once.
bool wait(t& d, double seconds);
void signal(t& d);

class Pre_signalled : public Exn {
 public:
  Pre_signalled();
};
}  // namespace delay

namespace dump {
struct dump_item {
  std::int64_t time = 0;  // seconds until the deadline, from now()
  std::string thing;      // the event's name
  bool operator==(const dump_item&) const = default;
};
using dump = std::vector<dump_item>;
// One entry per scheduled event.
dump make();
}  // namespace dump

}  // namespace q4::message_switch_unix::protocol_unix_scheduler
