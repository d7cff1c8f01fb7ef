// Byte-level text helpers shared by the codecs and exception texts.
#pragma once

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

}  // namespace q4
