// The bytes of request bodies that the exchanges of a server hold at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace q4::brel_service {

// A count of bytes shared by exchanges that run at once. Each exchange takes
// its share whole, in one step, and gives it back when its Reservation goes
// away, on every path. A caller waiting for room holds no share; as long as
// no caller asks for a share while it holds one, a holder never waits for
// room, so no two callers ever hold each other up and every waiter gets its
// room once enough holders have ended.
// Shares of at most Limits::ordinary bytes may take any free room; larger
// ones together hold at most total - reserve, so that `reserve` bytes stay
// for ordinary shares whatever the larger ones hold. Larger shares are given
// in order of arrival, so that a steady stream of smaller larger ones cannot
// keep out one that needs more of their room.
// Shared by any number of threads.
class Body_budget {
 public:
  struct Limits {
    std::uint64_t total = 0;     // all shares together
    std::uint64_t ordinary = 0;  // the largest ordinary share
    std::uint64_t reserve = 0;   // the part of total only ordinary shares may take

    bool is_ordinary(std::uint64_t bytes) const noexcept { return bytes <= ordinary; }
    // The most that shares of the kind of `bytes` may hold together.
    std::uint64_t most_for(std::uint64_t bytes) const noexcept {
      return is_ordinary(bytes) ? total : total - std::min(reserve, total);
    }
  };

  // `trim` (which must not throw) gives back the memory the process holds
  // free; it is called outside the budget's lock, never for an ordinary
  // share, in one of two ways:
  // - At once, by a thread that gives back a share of at least
  //   `trim_at_once` bytes while other shares over the ordinary size are
  //   still held or waited for (a burst of large bodies). Smaller shares
  //   never trim at once: the memory they leave free is what the next
  //   exchanges of their size take again.
  // - Otherwise by a thread of the budget's own, once `trim_delay` after a
  //   share over the ordinary size was given back, provided no such share
  //   was taken since and no trim made: once after a run of larger shares
  //   that end less than `trim_delay` apart. That thread is started by such
  //   a give-back while none runs and ends once it has no trim left to make;
  //   should it fail to start, that give-back trims at once.
  // A fork waits until no thread holds the lock of any budget. In the child
  // the shares held stay taken, each until the child's copy of its
  // Reservation goes away (never, for those of the parent's other threads),
  // while the callers of reserve waiting for room and the trim thread, which
  // are not in the child, are forgotten: a share there waits for none of
  // them, and the budget can be destroyed.
  explicit Body_budget(std::function<void()> trim = {},
                       std::chrono::steady_clock::duration trim_delay = std::chrono::seconds(1),
                       std::uint64_t trim_at_once = std::uint64_t{4} << 20);
  // Stops the trim thread, a trim still pending left undone. No share may be
  // held.
  ~Body_budget();
  Body_budget(const Body_budget&) = delete;
  Body_budget& operator=(const Body_budget&) = delete;

  // A share of the budget, given back when it goes away. The budget must
  // outlive it.
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)), large_(o.large_) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation() {
      if (budget_ != nullptr) budget_->release(bytes_, large_);
    }
    std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    friend class Body_budget;
    Reservation(Body_budget* budget, std::uint64_t bytes, bool large) noexcept
        : budget_(budget), bytes_(bytes), large_(large) {}
    Body_budget* budget_;
    std::uint64_t bytes_;
    bool large_;
  };

  // `bytes` within `limits` (the caller's, read by this call alone). Waits
  // while the shares held leave too little room, until `deadline`; nullopt
  // when no room came by then, and at once when `bytes` is more than
  // limits.most_for(bytes). A waiter looks again whenever a share is given
  // back. An ordinary share takes room whenever there is some; a larger one
  // only once every larger one asked for before it has been given or has
  // given up.
  [[nodiscard]] std::optional<Reservation> reserve(std::uint64_t bytes, const Limits& limits,
                                                   std::chrono::steady_clock::time_point deadline);

  // The bytes reserved now, by all shares and by those over the ordinary size.
  std::uint64_t reserved() const;
  std::uint64_t reserved_large() const;

  // The callers of reserve waiting for room now.
  std::size_t waiting() const;

 private:
  void release(std::uint64_t bytes, bool large) noexcept;

  // Sets the trim due `trim_delay_` from now and starts the trim thread
  // unless it runs; false when it could not be started. Called with lock_
  // held.
  bool set_trim_timer();
  void run_timer() noexcept;

  // Fork handlers: the fork waits until no thread holds the lock of any
  // budget, and the child forgets the threads that are not there.
  friend void register_body_budget_fork_handlers() noexcept;
  static void hold_all_for_fork() noexcept;
  static void release_all_after_fork() noexcept;
  static void forget_parents_threads_in_child() noexcept;

  const std::function<void()> trim_;
  const std::chrono::steady_clock::duration trim_delay_;
  const std::uint64_t trim_at_once_;
  mutable std::mutex lock_;
  // A share has been given back; the budget goes away. Made anew (the old
  // ones left undestroyed) in the child of a fork, as their counts of
  // waiters may hold threads of the parent, whose waits never end there.
  std::condition_variable room_;
  std::condition_variable timer_;
  std::uint64_t reserved_ = 0;       // guarded by lock_
  std::uint64_t reserved_large_ = 0; // guarded by lock_: the part of reserved_ held by larger shares
  // Guarded by lock_: when the trim thread is to trim, if it is to.
  std::optional<std::chrono::steady_clock::time_point> trim_due_;
  bool stopping_ = false;            // guarded by lock_: the budget goes away
  // Guarded by lock_: the trim thread (the last one started: it may have
  // ended), and whether it has yet to leave the lock for good.
  std::unique_ptr<std::thread> timer_thread_;
  bool timer_running_ = false;
  std::size_t waiting_ = 0;          // guarded by lock_
  std::uint64_t next_ticket_ = 0;    // guarded by lock_: the ticket of the next larger share asked for
  std::deque<std::uint64_t> line_;   // guarded by lock_: tickets of larger shares waiting, oldest first
};

}  // namespace q4::brel_service
