// Byte-level text helpers shared by the codecs and exception texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace q4 {

// Escapes a byte string the way exception texts and parse errors quote it:
// backslash before '"' and '\\'; \n, \t, \r and \b for those bytes; bytes
// outside 0x20..0x7E as a backslash and three decimal digits; others as is.
std::string escaped(std::string_view s);

// `escaped` between double quotes.
std::string quoted(std::string_view s);

// ASCII A-Z to a-z; other bytes unchanged.
std::string lowercase_ascii(std::string_view s);

// How much of a text that came from outside (a peer's document, a value
// read from one) an error text quotes: 4 KiB. An exception may be kept long
// after its call (a thread's backtrace table holds up to 100), so it must
// not hold the document.
inline constexpr std::size_t kExcerptBytes = 4096;

// `s` when it holds at most kExcerptBytes, else its start up to at most that
// many bytes (never cutting a UTF-8 sequence) followed by "...".
std::string excerpt(std::string_view s);

// What a std::string of `length` bytes takes beyond the object itself:
// nothing when it is held in place (up to 15 bytes), else a block of its
// length and terminator plus the allocator's 8-byte header, in steps of 16
// bytes.
constexpr std::size_t string_heap_bytes(std::size_t length) {
  return length <= 15 ? 0 : (length + 1 + 8 + 15) / 16 * 16;
}

}  // namespace q4
