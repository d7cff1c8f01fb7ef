// The bytes of request bodies that the exchanges of a server hold at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace q4::brel_service {

// A count of bytes shared by exchanges that run at once. Each exchange takes
// its share whole before it reads a byte of its body and gives it back when
// its Reservation goes away, on every path: no exchange holds part of a share
// while it waits for the rest, so waiting exchanges never hold each other up.
// Shared by any number of threads.
class Body_budget {
 public:
  // `drained` (which must not throw) is called by the thread that gives back
  // the last reserved byte, outside the budget's lock, once at least
  // `drain_threshold` bytes (at least one) have been reserved since its
  // previous call.
  explicit Body_budget(std::function<void()> drained = {}, std::uint64_t drain_threshold = 1);
  Body_budget(const Body_budget&) = delete;
  Body_budget& operator=(const Body_budget&) = delete;

  // A share of the budget, given back when it goes away. The budget must
  // outlive it.
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation() {
      if (budget_ != nullptr) budget_->release(bytes_);
    }
    std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    friend class Body_budget;
    Reservation(Body_budget* budget, std::uint64_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
    Body_budget* budget_;
    std::uint64_t bytes_;
  };

  // `bytes` out of `total` (the caller's limit, read by this call alone).
  // Waits while the reservations held leave less than `bytes` of `total`
  // free, until `deadline`; nullopt when no room came by then, and at once
  // when `bytes` is more than `total`. A waiter looks again whenever a share
  // is given back; waiters are not served in order of arrival.
  [[nodiscard]] std::optional<Reservation> reserve(std::uint64_t bytes, std::uint64_t total,
                                     std::chrono::steady_clock::time_point deadline);

  // The bytes reserved now.
  std::uint64_t reserved() const;

  // The callers of reserve waiting for room now.
  std::size_t waiting() const;

 private:
  void release(std::uint64_t bytes) noexcept;

  const std::function<void()> drained_;
  const std::uint64_t drain_threshold_;
  mutable std::mutex lock_;
  std::condition_variable room_;     // a share has been given back
  std::uint64_t reserved_ = 0;       // guarded by lock_
  std::uint64_t since_drained_ = 0;  // guarded by lock_: bytes reserved since drained_ was last called
  std::size_t waiting_ = 0;          // guarded by lock_
};

}  // namespace q4::brel_service
