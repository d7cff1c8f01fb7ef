/*
 * Turns a dotted date text into a time by cutting month and day at fixed offsets after the first
 * dot and handing the fields to mktime.
 */
#include "q4d/lib/dbv_helpers.h"

#include <ctime>

#include "base/exn.h"
#include "base/numbers.h"

namespace q4::dbv_helpers {

double timestamp_of_dbv_string(const std::string& s) {
  const auto dot = s.find('.');
  if (dot == std::string::npos) throw Not_found();
  // "2024.0315" has its dot at 4 and just reaches the 9 characters needed.
  if (s.size() < dot + 5) throw Invalid_argument("String.sub / Bytes.sub");
  const auto year = parse_int(s.substr(0, dot));
  const auto month = parse_int(s.substr(dot + 1, 2));
  const auto day = parse_int(s.substr(dot + 3, 2));
  std::tm tm{};
  tm.tm_isdst = 0;
  if (year && month && day) {
    tm.tm_year = static_cast<int>(*year - 1900);
    tm.tm_mon = static_cast<int>(*month - 1);
    tm.tm_mday = static_cast<int>(*day);
  } else {
    tm.tm_year = 70;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
  }
  return static_cast<double>(std::mktime(&tm));
}

}  // namespace q4::dbv_helpers
