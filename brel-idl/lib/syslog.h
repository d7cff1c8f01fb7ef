// The vocabularies of the system log and the call that writes to it.
#pragma once

#include <chrono>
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
// by a zero byte on a stream socket. The process keeps its own close-on-exec,
// non-blocking connection to the logger's socket (datagram or stream, as the
// socket is), numbered 3 or above, made at the first record and made again
// when the logger has restarted; a child of fork makes its own.
//
// A record the logger has no room for waits for room, at most the bound of
// set_send_wait, with the connection's lock released: a fork, and the other
// threads, wait only for the calls that do not block. Once a wait runs out,
// the logger counts as stalled: each record is then tried once without
// waiting, until one goes through. A record that does not go through (no
// room within its bound or while stalled, no logger, a second failure after
// reconnecting, a datagram too long for the socket) is lost and counted;
// before the next record the logger takes, the binding sends one of the same
// facility at level warning, "<N> log records lost". On a stream, the rest of
// a record the socket took in part is kept with the connection and sent
// before any other record, by whichever thread sends next; what is left of it
// when its record's bound runs out closes the connection (the logger sees the
// record cut, and it counts as lost). Reports no failure; leaves errno as it
// was.
void stub_syslog(facility f, level l, std::string_view message) noexcept;
// Closes the process's connection to the system log; the next record makes a
// new one.
void stub_closelog() noexcept;

// The path of the system logger's socket, "/dev/log" unless set (tests point
// it at a socket of their own). Setting it closes the connection and forgets
// the records lost and the stalled state. Raises Invalid_argument when the
// path does not fit a Unix socket address.
void set_log_path(std::string_view path);

// How long a record may wait for room in the logger's queue (see
// stub_syslog); kDefaultSendWait unless set. Negative counts as zero.
inline constexpr std::chrono::milliseconds kDefaultSendWait{50};
void set_send_wait(std::chrono::milliseconds bound) noexcept;

}  // namespace q4::syslog
