/*
 * Holds descriptor sets as select(2) bit arrays and waits on copies of them, so the caller's sets
 * stay as they were. A set carries a mark, raised by `set`, from which the wait derives how many
 * descriptors the kernel scans. The public waits differ in which sets they pass to do_select,
 * which cuts a long timeout into slices.
 */
#include "stdext/lib/sarn-stdext-unix/fdset.h"

#include <algorithm>
#include <cerrno>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::unixext {
namespace {

// FD_SET and its kin need not check the index, so a descriptor outside the bit array could touch
// other memory.
void check(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) throw Invalid_argument("Unixext.Fdset");
}

// A timeout that is not a number is refused and a very large one waits in
// several selects, by the rule of every wait in seconds (io.h); the sets are
// put back before each further select, which clears what was not ready.
int do_select(int nfds, fd_set* r, fd_set* w, fd_set* e, double timeout) {
  constexpr const char* what = "Unixext.select";
  if (wait_time(timeout, what) < 0) {
    const int n = ::select(nfds, r, w, e, nullptr);
    if (n < 0) throw Unix_error(errno);
    return n;
  }
  const fd_set r0 = r ? *r : fd_set{}, w0 = w ? *w : fd_set{}, e0 = e ? *e : fd_set{};
  const double until = monotonic_time() + timeout;
  for (;;) {
    const double left = until - monotonic_time();
    const timespec i = sleep_interval(left, what);
    timeval tv{i.tv_sec, static_cast<suseconds_t>(i.tv_nsec / 1000)};
    const int n = ::select(nfds, r, w, e, &tv);
    if (n < 0) throw Unix_error(errno);
    // Nothing ready ends the wait only if this slice covered all the time left; otherwise the
    // sets, now cleared, are refilled.
    if (n > 0 || !(left > kLongestWait)) return n;
    if (r) *r = r0;
    if (w) *w = w0;
    if (e) *e = e0;
  }
}

}  // namespace

Fdset Fdset::of_list(const std::vector<int>& fds) {
  Fdset s;
  for (int fd : fds) s.set(fd);
  return s;
}

bool Fdset::is_set(int fd) const {
  check(fd);
  return FD_ISSET(fd, &bits_);
}

void Fdset::set(int fd) {
  check(fd);
  FD_SET(fd, &bits_);
  // The mark only grows: after set(7) and clear(7) it is still 7, so select scans 8 descriptors,
  // which costs a little time but misses none.
  mark_ = std::max(mark_, static_cast<std::int32_t>(fd));
}

void Fdset::clear(int fd) {
  check(fd);
  FD_CLR(fd, &bits_);
}

bool Fdset::is_set_and_clear(int fd) {
  check(fd);
  bool was = FD_ISSET(fd, &bits_);
  FD_CLR(fd, &bits_);
  return was;
}

bool Fdset::is_empty() const noexcept {
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    if (FD_ISSET(fd, &bits_)) return false;
  }
  return true;
}

Fdset::Ready Fdset::select(const Fdset& r, const Fdset& w, const Fdset& e, double timeout) {
  Ready out{r, w, e};
  // Three marks of -1 give 0, which makes the select a plain sleep.
  int nfds = std::max({r.mark_, w.mark_, e.mark_}) + 1;
  do_select(nfds, &out.read.bits_, &out.write.bits_, &out.except.bits_, timeout);
  return out;
}

Fdset Fdset::select_ro(const Fdset& r, double timeout) {
  Fdset out = r;
  do_select(r.mark_ + 1, &out.bits_, nullptr, nullptr, timeout);
  return out;
}

Fdset Fdset::select_wo(const Fdset& w, double timeout) {
  Fdset out = w;
  do_select(w.mark_ + 1, nullptr, &out.bits_, nullptr, timeout);
  return out;
}

}  // namespace q4::unixext
