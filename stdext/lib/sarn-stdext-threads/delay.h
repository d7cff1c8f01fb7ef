// An interruptible wait: one thread waits up to a timeout and any other
// thread can cut the wait short. A signal sent while nobody waits makes the
// next wait return at once; several such signals count as one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace q4::threadext::delay {

class t {
 public:
  t() = default;
  t(const t&) = delete;
  t& operator=(const t&) = delete;

 private:
  friend bool wait(t& d, double timeout);
  friend void signal(t& d);
  std::mutex lock_;
  std::optional<int> read_end_;   // the pipe of the wait in progress
  std::optional<int> write_end_;
  bool signalled_ = false;        // a signal arrived while no wait was in progress
};

std::shared_ptr<t> make();

// Waits until `signal` or until timeout seconds have passed (no limit when
// negative or infinite). True when the time ran out, false when a signal
// ended the wait. A timeout that is not a number is refused with
// Invalid_argument("Threadext.Delay.wait: time is not a number"), a signal
// already received left for the next wait.
// Serves one waiter at a time. Throws Unix_error when the pipe cannot be made
// or the readiness wait fails (e.g. EINTR); the wait's descriptors are closed
// on every path.
bool wait(t& d, double timeout);

// Ends the wait in progress, or makes the next one return false at once.
// Throws Unix_error when the wake-up byte cannot be written.
void signal(t& d);

}  // namespace q4::threadext::delay
