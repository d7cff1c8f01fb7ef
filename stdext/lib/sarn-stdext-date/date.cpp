/*
 * Converts between seconds since the epoch and date texts, through the broken-down fields of the C
 * time functions. Formatting takes its fields from utc_fields, which refuses times it cannot
 * represent. Parsing runs a small scanner over the text and hands the fields to timegm for UTC or
 * mktime for local time. The epoch text is the only value kept between calls.
 */
#include "stdext/lib/sarn-stdext-date/date.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace q4::date {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::tm utc_fields(double t) {
  // The range check keeps the conversion to time_t defined.
  constexpr double kLimit = 9.2e18;
  std::tm tm{};
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(t > -kLimit && t < kLimit)) throw Unix_error(EINVAL, "gmtime", "");
  // The cast drops the fraction towards zero, so 1.9 becomes 1 and -0.5 becomes 0.
  std::time_t secs = static_cast<std::time_t>(t);
  if (!gmtime_r(&secs, &tm)) throw Unix_error(EINVAL, "gmtime", "");
  return tm;
}

// Reads the fields of "%04d%02d%02dT%02d:%02d:%02d" as the scanner does.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads at most width characters, a sign included: with width 4, "-1234" gives -123 and leaves
  // "4". Fewer digits are accepted, but at least one is required. The callers' widths of 2 and 4
  // keep the value well inside int.
  int integer(std::size_t width) {
    std::size_t n = 0;
    bool negative = false;
    if (n < s_.size() && (s_[n] == '+' || s_[n] == '-')) {
      negative = s_[n] == '-';
      ++n;
    }
    std::size_t digits = n;
    long long v = 0;
    while (n < width && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n == digits) fail("a decimal digit was expected");
    consume(n);
    return static_cast<int>(negative ? -v : v);
  }

  void literal(char c) {
    if (s_.empty() || s_[0] != c) fail(std::string("looking for '") + c + "'");
    consume(1);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // Exhausted input takes precedence over the specific complaint, and pos_ counts the characters
    // consumed before the failure.
    if (s_.empty()) throw Scan_failure("scanf: bad input at char number " + std::to_string(pos_) + ": end of input");
    throw Scan_failure("scanf: bad input at char number " + std::to_string(pos_) + ": " + what);
  }
  void consume(std::size_t n) {
    s_.remove_prefix(n);
    pos_ += n;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Reading stops after the seconds, so a trailing "Z" is not examined. Field ranges are not checked
// either; mktime and timegm normalise them, so month 13 becomes January of the next year.
std::tm scan_fields(std::string_view s) {
  Scanner sc(s);
  std::tm tm{};
  // The C fields count years from 1900 and months from 0: "20240229" gives 124, 1 and 29.
  tm.tm_year = sc.integer(4) - 1900;
  tm.tm_mon = sc.integer(2) - 1;
  tm.tm_mday = sc.integer(2);
  sc.literal('T');
  tm.tm_hour = sc.integer(2);
  sc.literal(':');
  tm.tm_min = sc.integer(2);
  sc.literal(':');
  tm.tm_sec = sc.integer(2);
  // A negative value makes mktime work out itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  return tm;
}

// Advances s past the digits and the mark, so successive calls read successive parts; the run of
// digits may be empty.
bool digit_run_then(std::string_view& s, char c) {
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Scan_failure::Scan_failure(std::string message)
    : Exn("Scanf.Scan_failure", {ExnArg::text(std::move(message))}) {}

iso8601 of_float(double t) {
  std::tm tm = utc_fields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

double to_float_localtime(std::string_view s) {
  std::tm tm = scan_fields(s);
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) throw Unix_error(ERANGE, "mktime", "");
  return static_cast<double>(t);
}

double to_float(std::string_view d) {
  std::tm tm = scan_fields(d);
  // A result of -1 is also the valid time 19691231T23:59:59, so errno is cleared first and decides
  // whether the call failed.
  errno = 0;
  std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) throw Unix_error(ERANGE, "timegm", "");
  return static_cast<double>(t);
}

void assert_utc(std::string_view s) {
  std::string_view rest = s;
  // Only the marks and their order are checked, not digit counts or ranges. The refusal carries
  // the whole text, which is why a copy is advanced.
  if (digit_run_then(rest, 'T') && digit_run_then(rest, ':') && digit_run_then(rest, ':') &&
      digit_run_then(rest, 'Z'))
    return;
  throw Invalid_argument(std::string(s));
}

const iso8601& epoch() {
  static const iso8601 text = of_float(0.0);
  return text;
}

rfc822 rfc822_of_float(double t) {
  std::tm tm = utc_fields(t);
  char buf[96];
  // The fixed English tables keep the names independent of the locale. Time 0 gives "Thu, 1 Jan
  // 1970 00:00:00 GMT", with the day unpadded.
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace q4::date
