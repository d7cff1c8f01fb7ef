// The one number reader and float printer of the project.
//
// Integer syntax: an optional '-' or '+'; decimal digits, or a prefix 0x/0X
// (hexadecimal), 0o/0O (octal), 0b/0B (binary) or 0u/0U (unsigned decimal)
// followed by digits; at least one digit, after which underscores may stand
// anywhere and are skipped; the whole text must be used. A plain decimal
// number must fit the signed range of the target type; a prefixed one may use
// the whole unsigned range and wraps ("0xffffffffffffffff" reads as -1). A '-'
// negates the result.
//
// Float syntax: an optional sign, then decimal digits with an optional
// fraction and exponent, or 0x/0X with hexadecimal digits, an optional
// fraction and an optional binary exponent 'p'; "nan", "inf" and "infinity"
// in any case. Underscores are skipped. Overflow gives an infinity and
// underflow zero. Never depends on the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q4 {

std::optional<std::int64_t> parse_int64(std::string_view s) noexcept;
std::optional<std::int32_t> parse_int32(std::string_view s) noexcept;
std::optional<std::int64_t> parse_int(std::string_view s) noexcept;  // native int: 64 bits
std::optional<double> parse_float(std::string_view s) noexcept;

// Raising forms; each throws Failure with the reader's own message.
std::int64_t int64_of_string(std::string_view s);  // Failure("Int64.of_string")
std::int32_t int32_of_string(std::string_view s);  // Failure("Int32.of_string")
std::int64_t int_of_string(std::string_view s);    // Failure("int_of_string")
double float_of_string(std::string_view s);        // Failure("float_of_string")

// printf-style "%.*g" of a double, locale-independent.
std::string format_g(double d, int precision);

// The usual text form of a float: "%.12g", with "." appended when the text
// holds only digits and a minus sign ("1.", "-3.", "0.5", "1e+20", "inf", "nan").
std::string string_of_float(double d);

}  // namespace q4
