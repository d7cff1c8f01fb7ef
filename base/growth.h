// What a growing list makes resident, for the decoding budgets (the XML-RPC
// readers' xmlrpc::Value_budget and the XML tree's), so that both count
// their working lists alike.
#pragma once

#include <cstddef>

namespace q4 {

// What adding elements at the end of a list makes resident, in bytes: the
// slots used for the first time, and the block the list moves out of while it
// moves to a larger one (0 when it does not move).
struct Growth {
  std::size_t new_slots = 0;
  std::size_t held = 0;
};

// The growth of adding `n` elements at the end of `v` (a vector or a string,
// which keep their block when they shrink): its slots past `high`, the most
// `v` has held (updated), and the block held while `v` moves.
template <class V>
Growth growth(const V& v, std::size_t& high, std::size_t n = 1) {
  constexpr std::size_t size = sizeof(typename V::value_type);
  Growth g;
  if (v.size() + n > v.capacity()) g.held = v.size() * size;
  if (v.size() + n > high) {
    g.new_slots = (v.size() + n - high) * size;
    high = v.size() + n;
  }
  return g;
}

}  // namespace q4
