#include "stdext/lib/sarn-stdext-threads/delay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"

namespace q4::threadext::delay {
namespace {

// Whether fd became readable before the timeout (none when negative).
bool readable_within(int fd, double timeout) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(std::max(timeout, 0.0));
  for (;;) {
    int ms = -1;
    if (timeout >= 0) {
      double left = std::chrono::duration<double, std::milli>(deadline - clock::now()).count();
      ms = static_cast<int>(std::clamp(std::ceil(left), 0.0, 1e9));
    }
    pollfd p{fd, POLLIN, 0};
    if (check_syscall_once("poll", "", [&] { return ::poll(&p, 1, ms); }) > 0) return true;
    if (timeout >= 0 && clock::now() >= deadline) return false;
  }
}

}  // namespace

std::shared_ptr<t> make() { return std::make_shared<t>(); }

bool wait(t& d, double timeout) {
  int fds[2];
  {
    std::lock_guard g(d.lock_);
    if (d.signalled_) {
      d.signalled_ = false;
      return false;
    }
    check_syscall("pipe", "", [&] { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK); });
    d.read_end_ = fds[0];
    d.write_end_ = fds[1];
    d.signalled_ = false;
  }
  return pervasiveext::finally(
      [&] {
        if (!readable_within(fds[0], timeout)) return true;
        char c;
        [[maybe_unused]] auto n = ::read(fds[0], &c, 1);
        return false;
      },
      [&] {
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
