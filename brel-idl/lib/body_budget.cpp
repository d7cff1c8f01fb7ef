#include "brel-idl/lib/body_budget.h"

#include <algorithm>

namespace q4::brel_service {

Body_budget::Body_budget(std::function<void()> trim, std::uint64_t trim_every)
    : trim_(std::move(trim)), trim_every_(std::max<std::uint64_t>(trim_every, 1)) {}

std::optional<Body_budget::Reservation> Body_budget::reserve(std::uint64_t bytes, const Limits& limits,
                                                             std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t most = limits.most_for(bytes);
  if (bytes > most) return std::nullopt;
  const bool large = !limits.is_ordinary(bytes);
  std::unique_lock<std::mutex> guard(lock_);
  const auto fits = [&] {
    return limits.total - std::min(reserved_, limits.total) >= bytes &&
           (!large || most - std::min(reserved_large_, most) >= bytes);
  };
  if (!large) {
    if (!fits()) {
      ++waiting_;
      const bool room = room_.wait_until(guard, deadline, fits);
      --waiting_;
      if (!room) return std::nullopt;
    }
  } else if (!line_.empty() || !fits()) {
    const std::uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    ++waiting_;
    const bool room = room_.wait_until(guard, deadline, [&] { return line_.front() == ticket && fits(); });
    --waiting_;
    const bool was_first = line_.front() == ticket;
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    // The next in line may fit now that this one no longer goes first.
    if (was_first && !line_.empty()) room_.notify_all();
    if (!room) return std::nullopt;
  }
  reserved_ += bytes;
  if (large) reserved_large_ += bytes;
  since_trim_ += bytes;
  return Reservation(this, bytes, large);
}

std::uint64_t Body_budget::reserved() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reserved_;
}

std::uint64_t Body_budget::reserved_large() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reserved_large_;
}

std::size_t Body_budget::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

void Body_budget::release(std::uint64_t bytes, bool large) noexcept {
  bool trim = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    reserved_ -= bytes;
    if (large) {
      reserved_large_ -= bytes;
      large_since_trim_ = true;
    }
    if ((since_trim_ >= trim_every_ || (reserved_ == 0 && large_since_trim_)) && trim_) {
      since_trim_ = 0;
      large_since_trim_ = false;
      trim = true;
    }
  }
  room_.notify_all();
  if (trim) trim_();
}

}  // namespace q4::brel_service
