// The bytes of request bodies that the exchanges of a server hold at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

  // `trim` (which must not throw) is called by a thread that gives back a
  // share, outside the budget's lock, once at least `trim_every` bytes (at
  // least one) have been reserved since its previous call, and when it gives
  // back the last share held after a share over the ordinary size has been
  // given back since then (that one included).
  explicit Body_budget(std::function<void()> trim = {}, std::uint64_t trim_every = 1);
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

  const std::function<void()> trim_;
  const std::uint64_t trim_every_;
  mutable std::mutex lock_;
  std::condition_variable room_;     // a share has been given back
  std::uint64_t reserved_ = 0;       // guarded by lock_
  std::uint64_t reserved_large_ = 0; // guarded by lock_: the part of reserved_ held by larger shares
  std::uint64_t since_trim_ = 0;     // guarded by lock_: bytes reserved since trim_ was last called
  bool large_since_trim_ = false;    // guarded by lock_: a larger share given back since trim_ was last called
  std::size_t waiting_ = 0;          // guarded by lock_
  std::uint64_t next_ticket_ = 0;    // guarded by lock_: the ticket of the next larger share asked for
  std::deque<std::uint64_t> line_;   // guarded by lock_: tickets of larger shares waiting, oldest first
};

}  // namespace q4::brel_service
