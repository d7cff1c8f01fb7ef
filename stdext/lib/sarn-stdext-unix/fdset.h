// A fixed 1,024-bit descriptor set with its own select entry points.
//
// Only descriptors 0 to FD_SETSIZE - 1 can be members: every operation that
// takes a descriptor raises q4::Invalid_argument("Unixext.Fdset") for one
// outside that range. Code that may meet larger descriptors waits with poll.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <vector>

namespace q4::unixext {

class Fdset {
 public:
  Fdset() { FD_ZERO(&bits_); }

  static Fdset of_list(const std::vector<int>& fds);
  bool is_set(int fd) const;
  void set(int fd);
  void clear(int fd);
  // True when fd was a member; it is removed.
  bool is_set_and_clear(int fd);
  bool is_empty() const noexcept;
  // At least the highest member; -1 for a set built from an empty list.
  std::int32_t mark() const noexcept { return mark_; }

  struct Ready;
  // Waits until a member is ready or `timeout` seconds pass (timeout < 0: no
  // limit) and gives new sets of the ready members, each with the mark of its
  // argument set. The argument sets are not changed. A failing select (EINTR
  // included) raises unixext::Unix_error(errno); a timeout that is not a
  // number is refused with Invalid_argument and a very large one waits (the
  // rule of every wait in seconds, io.h).
  static Ready select(const Fdset& r, const Fdset& w, const Fdset& e, double timeout);
  static Fdset select_ro(const Fdset& r, double timeout);
  static Fdset select_wo(const Fdset& w, double timeout);

 private:
  fd_set bits_;
  std::int32_t mark_ = -1;
};

struct Fdset::Ready {
  Fdset read, write, except;
};

}  // namespace q4::unixext
