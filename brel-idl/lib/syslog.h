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
// A record the logger has no room for waits for its turn in a line, with the
// connection's lock released: a fork, and the threads not logging, wait only
// for the calls that do not block. Records already waiting go first, in the
// order they began to wait; the first of them tries again every millisecond,
// and once its record has gone sends those behind it while the socket takes
// them; the others sleep until their record has gone or it is their turn. The
// logger counts as stalled only when it has taken nothing from the process
// for a whole bound (set_send_wait) while a record waited, the bound running
// from the later of the last time the socket took anything and the time the
// first waiting record began to wait: every waiting record is then dropped,
// and each record after is tried once without waiting, until one goes
// through. While the logger takes records, a record waits at most the
// ceiling (set_wait_ceiling) from its call, then is dropped; the logger does
// not count as stalled for that. A record that does not go through (dropped
// so, no logger, a second failure after reconnecting, a datagram too long for
// the socket) is lost and counted; before the next record the logger takes,
// the binding sends one of the same facility at level warning, "<N> log
// records lost". On a stream, the rest of a record the socket took in part is
// kept with the connection and sent before any other record, by whichever
// thread sends next; its own call waits for it up to the ceiling. A stalled
// logger closes the connection with a rest unsent (the logger sees the record
// cut, and it counts as lost, or as its N for a count of records lost).
// Reports no failure; leaves errno as it was.
void stub_syslog(facility f, level l, std::string_view message) noexcept;
// Closes the process's connection to the system log; the next record makes a
// new one.
void stub_closelog() noexcept;

// The path of the system logger's socket, "/dev/log" unless set (tests point
// it at a socket of their own). Setting it closes the connection and forgets
// the records lost and the stalled state. Raises Invalid_argument when the
// path does not fit a Unix socket address.
void set_log_path(std::string_view path);

// How long the logger may take nothing from the process while a record
// waits before it counts as stalled (see stub_syslog); kDefaultSendWait
// unless set. A logger descheduled for a moment on a loaded machine is not
// stalled; a program whose logger has stopped pays this once. Negative counts
// as zero, more than a day as a day.
inline constexpr std::chrono::milliseconds kDefaultSendWait{50};
void set_send_wait(std::chrono::milliseconds bound) noexcept;

// How long one record may wait for its turn while the logger keeps taking
// others (see stub_syslog); kDefaultWaitCeiling unless set. Several bounds
// long, so that a burst of a thread per connection reaches a logger that keeps
// up on average, while no call waits without end behind a logger slower than
// the program. Negative counts as zero, more than a day as a day.
inline constexpr std::chrono::milliseconds kDefaultWaitCeiling{1000};
void set_wait_ceiling(std::chrono::milliseconds ceiling) noexcept;

}  // namespace q4::syslog
