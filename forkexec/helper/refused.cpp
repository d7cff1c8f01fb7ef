/*
 * Answers refused connections and keeps them open in a queue, oldest first. The accepting thread
 * alternates between wait_for, which polls the listener together with the held connections, and
 * add, which appends one more. Both work on the same queue without a lock, so they must stay on
 * one thread.
 */
#include "forkexec/helper/internal/refused.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include "forkexec/lib/fe.h"
#include "forkexec/lib/fecomms.h"
#include "forkexec/lib/frame.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::forker_stand_in {

Refused::Refused(double linger) : linger_(linger), scratch_(fecomms::kReadChunk) {}

void Refused::add(unixext::Fd conn) {
  // The connection is new, its buffer empty: the answer goes out whole
  // without waiting.
  static const std::string answer = fecomms::frame_of_ferpc(fe::Cancel{});
  (void)::send(conn.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  held_.push_back({std::move(conn), unixext::gettimeofday() + linger_});
}

void Refused::wait_for(int listener) {
  for (;;) {
    // A negative descriptor is left out by poll.
    std::vector<pollfd> p{{held_.size() < kMaxRefused ? listener : -1, POLLIN, 0}};
    // Entry k + 1 of p belongs to held_[k]; the loop after the poll relies on this shift by one.
    for (const auto& h : held_) p.push_back({h.conn.get(), POLLIN, 0});
    int ms = -1;
    if (!held_.empty()) {  // the front comes due first
      // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on zero timeouts until the
      // time is reached.
      const double left = std::ceil((held_.front().until - unixext::gettimeofday()) * 1000.0);
      ms = left <= 0 ? 0 : left > 2147483647.0 ? 2147483647 : static_cast<int>(left);
    }
    const int r = ::poll(p.data(), p.size(), ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    const double now = unixext::gettimeofday();
    // Survivors are moved over in their old order, which keeps the earliest deadline at the front
    // for the timeout above. Connections left behind are closed when the old queue is destroyed.
    std::deque<Held> kept;
    for (std::size_t k = 0; k < held_.size(); ++k) {
      if (p[k + 1].revents != 0 && !take_more(held_[k])) continue;
      if (held_[k].until > now) kept.push_back(std::move(held_[k]));
    }
    held_.swap(kept);
    if (p[0].revents != 0) return;
  }
}

// Progress is kept in h between calls, so a frame may arrive in pieces. With the header
// 000000000005, text_left becomes 5, and once five more bytes are read want is 0 and the result is
// false.
bool Refused::take_more(Held& h) {
  for (;;) {
    const bool in_header = h.header.size() < fecomms::kLengthDigits;
    const std::size_t want = in_header ? fecomms::kLengthDigits - h.header.size() : h.text_left;
    if (want == 0) return false;
    const ssize_t n = ::recv(h.conn.get(), scratch_.data(), std::min(want, scratch_.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more to read for now keeps the connection; another error gives it up.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (!in_header) {
      h.text_left -= got;
      continue;
    }
    h.header.append(scratch_.data(), got);
    if (h.header.size() < fecomms::kLengthDigits) continue;
    const std::optional<std::size_t> length = fecomms::frame_length(h.header);
    if (!length) return false;
    h.text_left = *length;
  }
}

}  // namespace q4::forker_stand_in
