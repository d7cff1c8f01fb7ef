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

// Writes one record to the system log, as syslog(3) would without openlog(3):
// "<priority>Mmm dd hh:mm:ss <program name>: <message>" (local time; facility
// kern is sent as user), the message cut at its first zero byte and followed
// by a zero byte on a stream socket. The process keeps its own close-on-exec
// connection to the logger's socket (datagram or stream, as the socket is),
// numbered 3 or above, made at the first record and made again when the logger has restarted; a
// child of fork makes its own. The record is sent without waiting: a record
// the logger cannot take at once (its queue full, no logger, a second failure
// after reconnecting) is lost, and the caller goes on. Reports no failure and
// keeps no record back. The connection's lock is held only for calls that do
// not wait; a record partly taken by a stream socket ends that connection.
void stub_syslog(facility f, level l, std::string_view message) noexcept;
// Closes the process's connection to the system log; the next record makes a
// new one.
void stub_closelog() noexcept;

// The path of the system logger's socket, "/dev/log" unless set (tests point
// it at a socket of their own). Setting it closes the connection. Raises
// Invalid_argument when the path does not fit a Unix socket address.
void set_log_path(std::string_view path);

}  // namespace q4::syslog
