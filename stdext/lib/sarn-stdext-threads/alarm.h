// One-shot timed functions. Each alarm state keeps its entries sorted by time
// and, while it has any, one watcher thread (a plain platform thread) that
// sleeps until the next due time or until a registration wakes it through a
// pipe. Due functions run each in a platform thread of its own; what they
// throw is logged at debug level and dropped. When that thread cannot be
// made, the entry stays listed (and with it those after it): the watcher
// logs a warning and tries again after a second, or at once when a
// registration wakes it. A watcher ends only once its state has no entries.
//
// Times are absolute seconds since the epoch. "Now" is the clock in whole
// seconds, so an entry at 10.5 is due once the clock reads 11.
#pragma once

#include <functional>
#include <memory>

namespace q4::threadext::alarm {

class t;

// A new state: no entries, no watcher.
std::shared_ptr<t> create();

// The process's default state, made on first use and never destroyed.
const std::shared_ptr<t>& default_state();

// Adds f to run once at `time`, ahead of entries already registered for the
// same time. Starts the watcher (and its pipe) when the state has none.
// Throws Unix_error when the pipe cannot be made and std::system_error when
// the watcher cannot be started; the state is then left without the entry.
// A time that is not a number (it would never be due) is refused with
// Invalid_argument("Threadext.Alarm.register: time is not a number") and
// nothing is registered; an infinite one is never due.
// ("register" is a keyword, hence the underscore.)
void register_(const std::shared_ptr<t>& state, double time, std::function<void()> f);
void register_(double time, std::function<void()> f);

// Whether a watcher currently serves `state` (its pipe is open).
bool watching(const t& state);

}  // namespace q4::threadext::alarm
