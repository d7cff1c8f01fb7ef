// The vocabularies of the system log and the call that writes to it.
#pragma once

#include <string>
#include <string_view>

#include "base/exn.h"

namespace q4::syslog {

// Severities, most severe first; the position is the syslog severity code.
enum class level { emergency, alert, critical, error, warning, notice, info, debug };

// Facilities in this order; each stands for the syslog facility of its name.
enum class facility {
  auth, authpriv, cron, daemon, ftp, kern,
  local0, local1, local2, local3, local4, local5, local6, local7,
  lpr, mail, news, syslog, user, uucp
};

// Syslog.Unknown_facility("<text>")
class Unknown_facility : public Exn {
 public:
  explicit Unknown_facility(std::string text);
};

// Syslog.Unknown_level("<text>")
class Unknown_level : public Exn {
 public:
  explicit Unknown_level(std::string text);
};

// Exact, case-sensitive facility names ("daemon", "local5", ...).
// Throws Unknown_facility carrying the text.
facility facility_of_string(std::string_view text);
// Case-insensitive (ASCII) level names; "err" and "warn" are accepted too.
// Throws Unknown_level carrying the text as given.
level level_of_string(std::string_view text);
std::string string_of_level(level l);
// True when `a` is more severe than `b`.
bool is_masked(level a, level b) noexcept;

// The priority syslog(3) is given: the facility's constant or-ed with the
// level's.
int priority(facility f, level l) noexcept;

// Writes one record to the system log with the priority above, the format
// "%s" and a private copy of `message` cut at its first zero byte. Never opens
// a connection of its own (the system's defaults apply), takes no lock of the
// program's, and reports no failure: a record that cannot be written, or
// whose copy cannot be made, is lost.
void stub_syslog(facility f, level l, std::string_view message) noexcept;
// Closes the process's connection to the system log.
void stub_closelog() noexcept;

}  // namespace q4::syslog
