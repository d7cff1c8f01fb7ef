#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/exn.h"

namespace q4 {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads an integer of `bits` bits (32 or 64) in the syntax of numbers.h.
std::optional<std::int64_t> parse_integer(std::string_view s, int bits) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  unsigned base = 10;
  bool is_signed = true;
  if (i + 1 < s.size() && s[i] == '0') {
    switch (s[i + 1]) {
      case 'x': case 'X': base = 16; is_signed = false; i += 2; break;
      case 'o': case 'O': base = 8; is_signed = false; i += 2; break;
      case 'b': case 'B': base = 2; is_signed = false; i += 2; break;
      case 'u': case 'U': base = 10; is_signed = false; i += 2; break;
      default: break;
    }
  }
  if (i >= s.size() || static_cast<unsigned>(digit_value(s[i])) >= base) return std::nullopt;
  const std::uint64_t limit =
      bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    const unsigned d = static_cast<unsigned>(digit_value(s[i]));
    if (d >= base) return std::nullopt;
    if (value > (limit - d) / base) return std::nullopt;
    value = value * base + d;
  }
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  if (is_signed) {
    if (negative ? value > half : value >= half) return std::nullopt;
  }
  if (negative) value = ~value + 1;  // two's complement negation, modulo 2^64
  if (bits == 32) return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
  return static_cast<std::int64_t>(value);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// True when an out-of-range body overflowed (rather than underflowed): its
// magnitude exponent, counted in the body's own base, is positive.
bool overflowed(std::string_view body, bool hex) {
  std::size_t e = body.find_first_of(hex ? "pP" : "eE");
  std::string_view mantissa = body.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = body.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {  // digits only: the caller checked the exponent's syntax
      if (exponent < 100000000) exponent = exponent * 10 + (c - '0');
    }
    if (neg) exponent = -exponent;
  }
  // Position of the first significant digit relative to the point.
  long lead = 0;
  std::size_t point = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, point);
  std::size_t nz = int_part.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    lead = static_cast<long>(int_part.size() - nz);
  } else if (point != std::string_view::npos) {
    std::string_view frac = mantissa.substr(point + 1);
    std::size_t fnz = frac.find_first_not_of('0');
    lead = fnz == std::string_view::npos ? -1000000000L : -static_cast<long>(fnz);
  }
  if (hex) return lead * 4 + exponent > 0;
  return lead + exponent > 0;
}

// An exponent, where there is one, is an optional sign then at least one
// digit. The standard reader checks this for decimal texts; the hex reader of
// some libraries also takes "p+-5", so both forms are checked here.
bool exponent_well_formed(std::string_view body, bool hex) {
  std::size_t e = body.find_first_of(hex ? "pP" : "eE");
  if (e == std::string_view::npos) return true;
  std::string_view ex = body.substr(e + 1);
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  return !ex.empty() && ex.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::int64_t> parse_int64(std::string_view s) noexcept { return parse_integer(s, 64); }

std::optional<std::int32_t> parse_int32(std::string_view s) noexcept {
  auto v = parse_integer(s, 32);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> parse_int(std::string_view s) noexcept { return parse_integer(s, 64); }

std::optional<double> parse_float(std::string_view s) noexcept {
  // Underscores are dropped into a copy; most texts have none and are read in place.
  std::string body;
  std::string_view b = s;
  if (s.find('_') != std::string_view::npos) {
    body.reserve(s.size());
    for (char c : s) {
      if (c != '_') body += c;
    }
    b = body;
  }
  bool negative = false;
  if (!b.empty() && (b[0] == '-' || b[0] == '+')) {
    negative = b[0] == '-';
    b.remove_prefix(1);
  }
  if (b.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(b, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (iequals(b, "inf") || iequals(b, "infinity")) return sign * std::numeric_limits<double>::infinity();

  bool hex = false;
  auto format = std::chars_format::general;
  if (b.size() >= 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    hex = true;
    format = std::chars_format::hex;
    b.remove_prefix(2);
    if (b.empty() || b[0] == '-' || b[0] == '+') return std::nullopt;
  }
  // from_chars would take these words itself; only the forms above may.
  if (!b.empty() && !(digit_value(b[0]) < (hex ? 16 : 10)) && b[0] != '.') return std::nullopt;
  if (!exponent_well_formed(b, hex)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), value, format);
  if (end != b.data() + b.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = overflowed(b, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return sign * value;
}

std::int64_t int64_of_string(std::string_view s) {
  if (auto v = parse_int64(s)) return *v;
  throw Failure("Int64.of_string");
}

std::int32_t int32_of_string(std::string_view s) {
  if (auto v = parse_int32(s)) return *v;
  throw Failure("Int32.of_string");
}

std::int64_t int_of_string(std::string_view s) {
  if (auto v = parse_int(s)) return *v;
  throw Failure("int_of_string");
}

double float_of_string(std::string_view s) {
  if (auto v = parse_float(s)) return *v;
  throw Failure("float_of_string");
}

std::string format_g(double d, int precision) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  if (ec != std::errc()) return "nan";
  std::string out(buf, end);
  // printf spells these "inf", "-inf", "nan" and "-nan"; keep the sign of a NaN out.
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  return out;
}

std::string string_of_float(double d) {
  std::string s = format_g(d, 12);
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += '.';
  return s;
}

}  // namespace q4
