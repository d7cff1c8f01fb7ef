// Deadlines of exchanges with the switch: a blocking exchange cannot be
// bounded from inside, so a watchdog thread (one per process, started on
// first use) shuts its connection down when the deadline passes, and the
// exchange's blocked read then meets the end of the input.
//
// A child of fork has a watchdog of its own, made (with its lock and thread)
// at its first use there; the parent's deadlines never fire in the child,
// since their expiry would shut down a socket the child shares with its
// parent and so cut the parent's exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/exn.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/connection.h"
#include "message-switch/core/errors.h"

namespace q4::message_switch_core {

// The margin, in seconds, that an exchange with the switch gets before its
// connection is taken for out of step (60 unless changed by the user of an
// exchange; tests make it small).
inline constexpr double default_exchange_deadline = 60.0;

// How long an exchange of `command` may take, in seconds, under the exchange
// deadline `deadline`: the deadline, plus the command's own timeout for the
// commands that wait that long for something to happen (Transfer, Trace).
// A deadline that is not above 0 (negative, zero, not a number) counts as
// default_exchange_deadline; a timeout that is not above 0 counts as 0. The
// result may be infinite: Deadline_guard clamps it.
double exchange_bound(double deadline, const protocol::in::t& command);

class Watchdog;

// Runs `expire` once, in the watchdog thread, when `seconds` have passed
// since the guard was made, unless the guard is ended (or destroyed) first.
// `seconds` not above 0 (not a number included) expires at once; a time
// beyond what the steady clock holds is clamped to the longest it holds.
// `expire` must hold what it uses and must not raise.
// Raises Unix_error(err, "pthread_create") when the watchdog thread is not
// running and cannot be started: nothing is armed then, and the next guard
// tries again.
class Deadline_guard {
 public:
  Deadline_guard(double seconds, std::function<void()> expire);
  // Ends the guard if `end` has not.
  ~Deadline_guard();
  Deadline_guard(const Deadline_guard&) = delete;
  Deadline_guard& operator=(const Deadline_guard&) = delete;

  // Ends the guard: `expire` will not run, or has run (waited for when it is
  // running), which is what it gives. So an exchange whose answer came just
  // as its deadline passed learns that its connection was shut down after
  // all, and does not keep it. Later calls give the first one's result. In a
  // child of fork, a guard armed by the parent gives false.
  bool end();

 private:
  Watchdog* watchdog_;  // of the process that armed the guard
  std::uint64_t id_;
  bool ended_ = false;
  bool expired_ = false;
};

// Runs `exchange`, an exchange on one connection that sets `after` (as
// connection::rpc does), under a Deadline_guard of `seconds` whose `expire`
// shuts that connection down: an exchange the guard cut, even as its answer
// came, leaves `after` at retire. When no guard can be armed (no watchdog
// thread can be made) the exchange is not run: Msg with the system's error,
// `after` at keep, as nothing was written and the connection stays in step.
template <class F>
auto within_deadline(double seconds, std::function<void()> expire, connection::After* after, F&& exchange)
    -> decltype(exchange()) {
  std::optional<Deadline_guard> guard;
  try {
    guard.emplace(seconds, std::move(expire));
  } catch (const Unix_error& e) {
    if (after) *after = connection::After::keep;
    return tl::unexpected(
        Message_switch{error::Msg{"Cannot bound the exchange with the message switch: " + e.default_text()}});
  }
  auto r = std::forward<F>(exchange)();
  if (guard->end() && after) *after = connection::After::retire;
  return r;
}

}  // namespace q4::message_switch_core
