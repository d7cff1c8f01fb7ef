// Date-based version texts of the form YYYY.MMDD.
#pragma once

#include <string>

namespace q4::dbv_helpers {

// Local midnight of the text's date, in seconds since the epoch (mktime, so
// month 13 is January of the next year). Text after the day is ignored; parts
// that are not integers give the epoch. Throws Not_found when there is no
// '.', Invalid_argument when the text is too short for month and day.
double timestamp_of_dbv_string(const std::string& s);

}  // namespace q4::dbv_helpers
