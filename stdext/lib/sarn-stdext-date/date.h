// Dates: seconds since the epoch to and from the UTC text form of the data
// model ("%04d%02d%02dT%02d:%02d:%02dZ", e.g. "19700101T00:00:00Z") and the
// RFC 822 form ("Thu, 1 Jan 1970 00:00:00 GMT"). All functions are
// thread-safe; texts made from text are held as they are, unchecked.
#pragma once

#include <string>
#include <string_view>

#include "base/exn.h"

namespace q4::date {

// A UTC date-time text as made by `of_float`.
using iso8601 = std::string;
// An RFC 822 text as made by `rfc822_of_float`.
using rfc822 = std::string;

// A text that does not match the scanned pattern (including one that ends
// early): Scanf.Scan_failure("<what went wrong>").
class Scan_failure : public Exn {
 public:
  explicit Scan_failure(std::string message);
};

// UTC text of t; the fraction of a second is dropped (truncated).
// Throws Unix_error(EINVAL, "gmtime", "") when t has no calendar form.
iso8601 of_float(double t);

// Seconds of a UTC text. The text is scanned as by `to_float_localtime`
// (anything after the seconds, the "Z" included, is ignored) and its fields
// are converted as UTC. Throws Scan_failure for text that does not scan and
// Unix_error(ERANGE, "timegm", "") when the fields cannot be represented.
double to_float(std::string_view d);

// The fields of a "%04d%02d%02dT%02d:%02d:%02d" text (each number optionally
// signed, at most that many characters) converted as local time by mktime,
// the daylight-saving flag left for the platform to decide; out-of-range
// fields are normalised. Throws Scan_failure, or Unix_error(ERANGE, "mktime",
// "") when the fields cannot be represented.
double to_float_localtime(std::string_view s);

inline const std::string& to_string(const iso8601& d) { return d; }
inline iso8601 of_string(std::string_view s) { return iso8601(s); }

// Returns when s is digits, "T", digits, ":", digits, ":", digits, "Z" (each
// digit run possibly empty; anything after the "Z" ignored); otherwise throws
// Invalid_argument carrying s itself.
void assert_utc(std::string_view s);

// "19700101T00:00:00Z", the text of time 0; computed once, on first use.
const iso8601& epoch();

// "%s, %d %s %d %02d:%02d:%02d GMT" with English day and month abbreviations.
// Throws Unix_error(EINVAL, "gmtime", "") when t has no calendar form.
rfc822 rfc822_of_float(double t);

inline const std::string& rfc822_to_string(const rfc822& r) { return r; }

}  // namespace q4::date
