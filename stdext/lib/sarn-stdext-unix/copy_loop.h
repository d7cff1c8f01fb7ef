// The copy loop shared by Unixext.copy_file and Direct_io.copy_from_fd.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace q4::unixext::detail {

inline constexpr std::size_t kCopyStep = 65536;

// read(buf, want) -> bytes read (0 at end of input); write(buf, n) -> bytes
// written, at least 1 (it raises when it cannot write). Every byte read is
// written before the next read. Gives the number of bytes copied.
template <class Read, class Write>
std::int64_t copy_loop(std::optional<std::int64_t> limit, Read&& read, Write&& write) {
  std::string buffer(kCopyStep, '\0');
  std::int64_t total = 0;
  for (;;) {
    std::size_t want = kCopyStep;
    if (limit) want = static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, kCopyStep));
    std::size_t n = want == 0 ? 0 : read(buffer.data(), want);
    if (limit) *limit -= static_cast<std::int64_t>(n);
    for (std::size_t done = 0; done < n;) done += write(buffer.data() + done, n - done);
    total += static_cast<std::int64_t>(n);
    if (n == 0 || (limit && *limit == 0)) return total;
  }
}

}  // namespace q4::unixext::detail
