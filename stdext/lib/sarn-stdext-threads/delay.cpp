/*
 * Puts a thread to sleep on a pipe made for that one wait. The wait publishes the pipe's ends in
 * the shared object and sleeps without the lock; a signal writes a byte to the published end, or
 * sets a flag when there is none.
 */
#include "stdext/lib/sarn-stdext-threads/delay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-threads/thread.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::threadext::delay {

std::shared_ptr<t> make() { return std::make_shared<t>(); }

bool wait(t& d, double timeout) {
  unixext::wait_time(timeout, "Threadext.Delay.wait");
  int fds[2];
  {
    std::lock_guard g(d.lock_);
    if (d.signalled_) {
      d.signalled_ = false;
      return false;
    }
    // Still under the lock that covered the flag check, so no signal falls between the two.
    // Non-blocking, because signal writes while holding the lock.
    check_syscall("pipe", "", [&] { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK); });
    d.read_end_ = fds[0];
    d.write_end_ = fds[1];
    d.signalled_ = false;
  }
  return pervasiveext::finally(
      [&] {
        if (!thread::wait_timed_read(fds[0], timeout)) return true;
        char c;
        [[maybe_unused]] auto n = ::read(fds[0], &c, 1);
        return false;
      },
      [&] {
        // Withdrawn before the close, so signal cannot write to a closed or reused descriptor.
        std::lock_guard g(d.lock_);
        // A second, concurrent wait may have published its own pipe meanwhile.
        if (d.read_end_ == fds[0]) {
          d.read_end_.reset();
          d.write_end_.reset();
        }
        ::close(fds[0]);
        ::close(fds[1]);
      });
}

void signal(t& d) {
  std::lock_guard g(d.lock_);
  if (!d.write_end_) {
    d.signalled_ = true;
    return;
  }
  // A full pipe already wakes the waiter, so EAGAIN is no failure.
  if (::write(*d.write_end_, "X", 1) < 0 && errno != EAGAIN) throw Unix_error(errno, "write", "");
}

}  // namespace q4::threadext::delay
