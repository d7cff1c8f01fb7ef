// Integer and float readers on arbitrary bytes: never crash, and an integer
// that reads back prints to a text that reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = q4::parse_int64(text)) {
    if (q4::parse_int64(std::to_string(*v)) != v) __builtin_trap();
  }
  (void)q4::parse_int32(text);
  (void)q4::parse_float(text);
  return 0;
}
