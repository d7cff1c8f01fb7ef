// The pieces in which a document is given to a parser that copies what it is
// given into a buffer of its own and, at each call, reads a token it could not
// finish again from its start (expat). Each piece is 64 KiB, or what the
// parser holds unread when that is more, and takes along a remainder shorter
// than 64 KiB: an ordinary document keeps the parser's copy small, and a long
// unfinished token (a comment, a start tag with a long attribute) at most
// doubles at each call, so that the parser reads every byte a bounded number
// of times (reading stays linear) and its copy stays within about twice the
// longest token plus 128 KiB.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace q4::pieces {

inline constexpr std::size_t kLeast = std::size_t{1} << 16;
// The most one call is given: the parser counts in int.
inline constexpr std::size_t kMost = INT_MAX / 2;

// The bytes the parser holds unread after it was given `given` bytes in all
// and stands at byte `index` (the first it has not consumed; negative before
// it has read any).
constexpr std::size_t unread(std::size_t given, std::int64_t index) {
  if (index <= 0) return given;
  const auto at = static_cast<std::uint64_t>(index);
  return at >= given ? 0 : given - static_cast<std::size_t>(at);
}

// How many of the `left` bytes to give next while the parser holds `unread`.
// A shorter remainder is not left for a call of its own, which would read the
// unfinished token again for a few bytes.
constexpr std::size_t next(std::size_t unread, std::size_t left) {
  const std::size_t piece = std::min(std::max(kLeast, unread), kMost);
  return left < piece + kLeast ? left : piece;
}

}  // namespace q4::pieces
