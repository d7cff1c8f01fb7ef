#include "brel-idl/lib/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "base/strings.h"
#include "base/syscall.h"

namespace q4::syslog {
namespace {

constexpr std::array<int, 8> kLevelCodes = {LOG_EMERG,   LOG_ALERT,  LOG_CRIT, LOG_ERR,
                                            LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

constexpr std::array<int, 20> kFacilityCodes = {
    LOG_AUTH,   LOG_AUTHPRIV, LOG_CRON,   LOG_DAEMON, LOG_FTP,    LOG_KERN,   LOG_LOCAL0,
    LOG_LOCAL1, LOG_LOCAL2,   LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
    LOG_LPR,    LOG_MAIL,     LOG_NEWS,   LOG_SYSLOG, LOG_USER,   LOG_UUCP};

constexpr std::array<const char*, 20> kFacilityNames = {
    "auth",   "authpriv", "cron",   "daemon", "ftp",    "kern",   "local0", "local1", "local2", "local3",
    "local4", "local5",   "local6", "local7", "lpr",    "mail",   "news",   "syslog", "user",   "uucp"};

constexpr std::array<const char*, 8> kLevelNames = {"emergency", "alert", "critical", "error",
                                                    "warning",   "notice", "info",    "debug"};

}  // namespace

Unknown_facility::Unknown_facility(std::string text) : Exn("Syslog.Unknown_facility", {ExnArg::text(std::move(text))}) {}
Unknown_level::Unknown_level(std::string text) : Exn("Syslog.Unknown_level", {ExnArg::text(std::move(text))}) {}

facility facility_of_string(std::string_view text) {
  for (std::size_t i = 0; i < kFacilityNames.size(); ++i)
    if (text == kFacilityNames[i]) return static_cast<facility>(i);
  throw Unknown_facility(std::string(text));
}

level level_of_string(std::string_view text) {
  const std::string lowered = lowercase_ascii(std::string(text));
  if (lowered == "err") return level::error;
  if (lowered == "warn") return level::warning;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (lowered == kLevelNames[i]) return static_cast<level>(i);
  throw Unknown_level(std::string(text));
}

std::string string_of_level(level l) { return kLevelNames[static_cast<std::size_t>(l)]; }

bool is_masked(level a, level b) noexcept { return static_cast<int>(a) < static_cast<int>(b); }

int priority(facility f, level l) noexcept {
  return kFacilityCodes[static_cast<std::size_t>(f)] | kLevelCodes[static_cast<std::size_t>(l)];
}

namespace {

struct attempt;

// A record waiting for its turn to be sent: an entry of the line, on the
// stack of the thread that logs it.
struct waiter {
  attempt* call = nullptr;          // its record, and how far it has gone
  std::int64_t began = 0;           // when it joined the line (monotonic nanoseconds)
  waiter* prev = nullptr;
  waiter* next = nullptr;
  bool done = false;                // taken off the line by another thread: sent, or dropped and counted
  std::condition_variable turn;     // signalled when it becomes the first, or is done
};

// The connection to the system logger, and what the binding keeps with it.
// Every use holds link_lock, and makes under it only calls that do not wait
// (the socket is non-blocking and every send is MSG_DONTWAIT); a record that
// finds no room waits for it with the lock released (see stub_syslog), so
// that a slow logger holds up no fork and no thread but those logging. The
// state needs no construction and is never destroyed: threads may log while
// the process exits, and the fork handlers below use it from load time.
struct link_state {
  int fd = -1;                         // connected socket, or -1
  int type = SOCK_DGRAM;               // the kind of socket the logger has
  sockaddr_un addr{AF_UNIX, "/dev/log"};
  bool stalled = false;                // found stalled, and nothing taken since
  std::uint64_t lost = 0;              // records dropped since the last count was sent
  std::int64_t last_taken = 0;         // when the socket last took anything (monotonic nanoseconds)
  // The rest of a record a stream took in part: sent before any other record
  // on this connection; `rest_id` names each rest kept; `rest_count` is the N
  // of a "<N> log records lost" record, 0 for the callers' records.
  char* rest = nullptr;                // malloc'ed; kept for reuse
  std::size_t rest_size = 0;
  std::size_t rest_capacity = 0;
  std::uint64_t rest_id = 0;
  std::uint64_t rest_count = 0;
  // The records waiting for room, in the order they joined; only the first
  // sends, its own record and then those behind it (see wait_in_line).
  waiter* first = nullptr;
  waiter* last = nullptr;
  // The first waiter's copy of the connection's descriptor, while it waits on
  // it; a child of fork closes it.
  int watch = -1;
};
constinit std::mutex link_lock;
constinit link_state link;  // guarded by link_lock
constinit std::atomic<std::int64_t> wait_bound_ns{kDefaultSendWait.count() * 1000000};
constinit std::atomic<std::int64_t> wait_ceiling_ns{kDefaultWaitCeiling.count() * 1000000};
static_assert(std::is_trivially_destructible_v<std::mutex> && std::is_trivially_destructible_v<link_state>,
              "the connection must outlive exit");

// How often the first waiter tries again: readiness to write (POLLOUT) comes
// only once much of a full buffer has drained, while a send goes through as
// soon as the logger has taken one record.
constexpr int kRetryMs = 1;

std::int64_t monotonic_ns() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Closes the connection; a rest still unsent leaves its record cut, and lost
// (a cut count of records lost counts its records again). The socket is shut
// down first, so that a record waiting for room on it (through a copy of its
// descriptor) wakes at once, unless `shared`: a child of fork must leave the
// socket it shares with its parent alone.
void close_link(bool shared = false) noexcept {
  if (link.fd >= 0 && !shared) ::shutdown(link.fd, SHUT_RDWR);
  if (link.fd >= 0) ::close(link.fd);
  link.fd = -1;
  if (link.rest_size != 0) link.lost += link.rest_count != 0 ? link.rest_count : 1;
  link.rest_size = 0;
}

// A socket for the logger, never numbered 0, 1 or 2: in a program started
// with one of those closed, the program's later writes to standard output or
// error would go to the logger as records (and break a stream's framing).
// -1 when none can be made.
int new_socket(int type) noexcept {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // shares O_NONBLOCK with fd
  ::close(fd);
  return moved;
}

// Connects to the logger's socket, trying the other kind of socket once when
// the logger's is not a datagram one (EPROTOTYPE), as syslog(3) does. False
// when there is no logger to connect to, or its queue of connections is full.
bool connect_link() noexcept {
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = new_socket(link.type);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&link.addr), sizeof link.addr) == 0) {
      link.fd = fd;
      return true;
    }
    const int error = errno;
    ::close(fd);
    if (error != EPROTOTYPE) return false;
    link.type = link.type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
  }
  return false;
}

// A fork waits for the calls of the record being sent, if any (never for a
// record waiting for room, which holds no lock); the child drops the
// connection it shares with the parent (a stream must not carry the records
// of two processes), with its rest and the parent's count of records lost,
// and makes its own at its first record. The child starts with no line: the
// parent's waiters are not there, and each waited on a condition variable of
// its own stack, which the child never touches. Registered when the program
// is loaded, for the reason the symboliser's are (see debug.cpp for the order
// of all the fork handlers of the logging path).
[[gnu::constructor(102)]] void register_fork_handlers() {
  (void)::pthread_atfork([] { link_lock.lock(); }, [] { link_lock.unlock(); },
                         [] {
                           close_link(true);
                           if (link.watch >= 0) ::close(link.watch);
                           link.watch = -1;
                           link.first = link.last = nullptr;
                           link.lost = 0;
                           link.stalled = false;
                           link.last_taken = 0;
                           link_lock.unlock();
                         });
}

// Writes "<priority>" and the local time t as "Mmm dd hh:mm:ss " (strftime's
// "%h %e %T " in the C locale, whatever the program's locale) to `out`, and
// gives the length; without the time when it cannot be broken down.
std::size_t record_head(char* out, int priority, time_t t, bool& has_time) noexcept {
  std::size_t n = 0;
  out[n++] = '<';
  char digits[12];
  std::size_t d = 0;
  do digits[d++] = static_cast<char>('0' + priority % 10);
  while ((priority /= 10) != 0);
  while (d > 0) out[n++] = digits[--d];
  out[n++] = '>';
  struct tm parts {};
  has_time = ::localtime_r(&t, &parts) != nullptr;
  if (!has_time) return n;
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto two = [&](int v, char pad) {
    out[n++] = v < 10 ? pad : static_cast<char>('0' + v / 10);
    out[n++] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out + n, kMonths + 3 * std::clamp(parts.tm_mon, 0, 11), 3);
  n += 3;
  out[n++] = ' ';
  two(parts.tm_mday, ' ');
  out[n++] = ' ';
  two(parts.tm_hour, '0');
  out[n++] = ':';
  two(parts.tm_min, '0');
  out[n++] = ':';
  two(parts.tm_sec, '0');
  out[n++] = ' ';
  return n;
}

// One record as syslog(3) writes it: head, program name, ": ", message, and a
// zero byte on a stream. Points into the caller's storage.
struct record {
  char head[32];
  char colon[3] = ": ";
  char nul[1] = {};
  iovec pieces[5];
  std::size_t count = 0;
  std::size_t total = 0;

  record(int pri, std::string_view message) noexcept {
    bool has_time = false;
    const std::size_t head_size = record_head(head, pri, ::time(nullptr), has_time);
    // Without a time, syslog(3) writes no program name either.
    const std::string_view ident = has_time ? std::string_view(program_invocation_short_name) : "";
    pieces[0] = {head, head_size};
    pieces[1] = {const_cast<char*>(ident.data()), ident.size()};
    pieces[2] = {colon, 2};
    pieces[3] = {const_cast<char*>(message.data()), message.size()};
    pieces[4] = {nul, 1};
  }
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  // Sized for the connection's kind of socket.
  void frame() noexcept {
    count = link.type == SOCK_STREAM ? 5 : 4;  // a stream record ends with a zero byte
    total = 0;
    for (std::size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
  }
};

// Notes that the socket took something: the logger is not stalled.
void taken() noexcept {
  link.last_taken = monotonic_ns();
  link.stalled = false;
}

enum class outcome { sent, kept, blocked, refused, broken };

// Sends iov without waiting. `kept`: a stream took part of it, and the rest
// is kept with the connection (`counted`: the N of a count of records lost);
// `blocked`: no room; `refused`: too long for the socket (or a rest without
// memory to keep it, whose connection is then closed); `broken`: the logger
// has gone or restarted.
outcome send_now(const iovec* iov, std::size_t count, std::size_t total, std::uint64_t counted) noexcept {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  const ssize_t n = retry_eintr([&] { return ::sendmsg(link.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return outcome::blocked;
    return errno == EMSGSIZE ? outcome::refused : outcome::broken;
  }
  taken();
  auto taken_bytes = static_cast<std::size_t>(n);
  if (taken_bytes == total) return outcome::sent;
  const std::size_t rest = total - taken_bytes;
  if (rest > link.rest_capacity) {
    char* grown = static_cast<char*>(std::realloc(link.rest, rest));
    if (grown == nullptr) {  // the record is cut, and lost
      close_link();
      return outcome::refused;
    }
    link.rest = grown;
    link.rest_capacity = rest;
  }
  link.rest_size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t skip = std::min(taken_bytes, iov[i].iov_len);
    taken_bytes -= skip;
    if (skip == iov[i].iov_len) continue;
    std::memcpy(link.rest + link.rest_size, static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
    link.rest_size += iov[i].iov_len - skip;
  }
  ++link.rest_id;
  link.rest_count = counted;
  return outcome::kept;
}

// Sends what it can of the rest kept with the connection: `sent` once none is
// left.
outcome send_rest() noexcept {
  const ssize_t n =
      retry_eintr([&] { return ::send(link.fd, link.rest, link.rest_size, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? outcome::blocked : outcome::broken;
  if (n > 0) taken();
  const auto taken_bytes = static_cast<std::size_t>(n);
  std::memmove(link.rest, link.rest + taken_bytes, link.rest_size - taken_bytes);
  link.rest_size -= taken_bytes;
  return link.rest_size == 0 ? outcome::sent : outcome::blocked;
}

// Sends the count of records lost, as a warning of facility `pri`'s. A count
// the socket took, even in part, is no longer owed (a part cut later owes it
// again, see close_link).
outcome send_lost(int pri) noexcept {
  const std::uint64_t lost = link.lost;
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%llu log records lost", static_cast<unsigned long long>(lost));
  record r((pri & LOG_FACMASK) | LOG_WARNING, std::string_view(text, static_cast<std::size_t>(n)));
  r.frame();
  const outcome o = send_now(r.pieces, r.count, r.total, lost);
  if (o == outcome::sent || o == outcome::kept) link.lost -= lost;
  return o;
}

// A call's record, and how far it has gone.
struct attempt {
  std::int64_t called;  // when the call began (monotonic nanoseconds)
  int pri;
  record own;
  std::uint64_t own_rest = 0;  // the id of this record's rest, while kept with the connection
  int failures = 0;            // sends that found the logger gone
};

// What one try at a record came to: `sent` (or its rest handed on, or cut and
// counted), `lost` (counted), or `blocked`: no room for what goes next.
enum class result { sent, lost, blocked };

// Sends, without waiting, what goes before the record (the rest of a record
// partly sent, then the count of the records lost), then the record itself,
// or what is left of it.
result try_send(attempt& a) noexcept {
  for (;;) {
    if (a.own_rest != 0 && (link.rest_size == 0 || link.rest_id != a.own_rest)) return result::sent;
    if (link.fd < 0 && !connect_link()) {
      if (a.own_rest == 0) ++link.lost;
      return result::lost;
    }
    outcome o = link.rest_size != 0 ? send_rest() : outcome::sent;
    if (o == outcome::sent && a.own_rest == 0 && link.lost != 0) o = send_lost(a.pri);
    if (o == outcome::sent && a.own_rest == 0 && link.rest_size == 0) {
      a.own.frame();
      o = send_now(a.own.pieces, a.own.count, a.own.total, 0);
      if (o == outcome::kept) a.own_rest = link.rest_id;
      if (o == outcome::sent) return result::sent;
    }
    if (o == outcome::sent || o == outcome::kept) continue;
    if (o == outcome::blocked) return result::blocked;
    if (o == outcome::refused) {  // a record too long for the logger's socket
      ++link.lost;
      return result::lost;
    }
    close_link();  // broken: once more on a fresh connection
    if (++a.failures < 2) continue;
    if (a.own_rest == 0) ++link.lost;
    return result::lost;
  }
}

// Takes `w` off the line; the next, when `w` was the first, is woken for its
// turn.
void leave(waiter& w) noexcept {
  (w.prev != nullptr ? w.prev->next : link.first) = w.next;
  (w.next != nullptr ? w.next->prev : link.last) = w.prev;
  if (w.prev == nullptr && link.first != nullptr) link.first->turn.notify_one();
}

// Once the first waiter's record has gone: sends the records of those behind
// it, in turn, while the socket takes them, and wakes each done; the first
// that finds no room is the first waiter then. Sending them here, instead of
// waking each to send its own, keeps the logger's queue filled as fast as it
// drains.
void send_for_the_line(waiter& first) noexcept {
  while (first.next != nullptr && try_send(*first.next->call) != result::blocked) {
    waiter& w = *first.next;
    leave(w);
    w.done = true;
    w.turn.notify_one();
  }
  leave(first);
}

// Waits, with the lock released, until the first waiter may try again: room on
// the connection, or kRetryMs. The wait watches the connection through a
// descriptor of its own, never the number another thread may close and reuse
// meanwhile; whatever it finds, the record is tried again on the connection
// there is then.
void pause_for_room(std::unique_lock<std::mutex>& guard) noexcept {
  const int watch = ::fcntl(link.fd, F_DUPFD_CLOEXEC, 3);
  link.watch = watch;
  guard.unlock();
  if (watch >= 0) {
    pollfd p{watch, POLLOUT, 0};
    (void)::poll(&p, 1, kRetryMs);
  } else {
    const struct timespec pause {0, kRetryMs * 1000000};
    ::nanosleep(&pause, nullptr);
  }
  guard.lock();
  if (watch >= 0) ::close(watch);
  link.watch = -1;
}

// Waits in line for `a`'s turn and room for it. The first in the line tries
// again every kRetryMs, and once its record has gone sends those behind it
// while there is room; the others sleep until their record has gone, it is
// their turn, or their ceiling. The logger is found stalled when it has taken nothing for a whole
// bound while a record waited (the bound runs from the later of the last time
// the socket took anything and the time the first waiter joined): every
// waiting record is then dropped and counted, and a rest still unsent is cut.
// A record still waiting at its ceiling is dropped and counted, unless the
// socket took a part of it: that record leaves its rest to the connection,
// sent before any other.
void wait_in_line(attempt& a, std::unique_lock<std::mutex>& guard) noexcept {
  waiter me;
  me.call = &a;
  me.began = monotonic_ns();
  me.prev = link.last;
  (link.last != nullptr ? link.last->next : link.first) = &me;
  link.last = &me;
  for (;;) {
    if (me.done) return;
    const std::int64_t ceiling = a.called + wait_ceiling_ns.load(std::memory_order_relaxed);
    if (link.first != &me) {
      const std::int64_t left = ceiling - monotonic_ns();
      if (left <= 0) {
        ++link.lost;
        return leave(me);
      }
      me.turn.wait_for(guard, std::chrono::nanoseconds(left));
      continue;
    }
    if (try_send(a) != result::blocked) return send_for_the_line(me);
    const std::int64_t now = monotonic_ns();
    if (now - std::max(link.last_taken, me.began) >= wait_bound_ns.load(std::memory_order_relaxed)) {
      if (link.rest_size != 0) close_link();  // the cut counts this record, when the rest is its own
      if (a.own_rest == 0) ++link.lost;
      for (waiter* w = me.next; w != nullptr; w = w->next) {
        ++link.lost;
        w->done = true;
        w->turn.notify_one();
      }
      link.first = link.last = nullptr;
      link.stalled = true;
      return;
    }
    if (now >= ceiling) {
      if (a.own_rest == 0) ++link.lost;
      return leave(me);
    }
    pause_for_room(guard);
  }
}

}  // namespace

namespace {
// A setting in nanoseconds: at least zero, at most a day.
std::int64_t setting_ns(std::chrono::milliseconds ms) noexcept {
  return std::clamp<std::int64_t>(ms.count(), 0, 86400000) * 1000000;
}
}  // namespace

void set_send_wait(std::chrono::milliseconds bound) noexcept { wait_bound_ns.store(setting_ns(bound)); }

void set_wait_ceiling(std::chrono::milliseconds ceiling) noexcept { wait_ceiling_ns.store(setting_ns(ceiling)); }

void stub_syslog(facility f, level l, std::string_view message) noexcept {
  const int saved_errno = errno;
  int pri = priority(f, l);
  if ((pri & LOG_FACMASK) == 0) pri |= LOG_USER;  // syslog(3)'s default facility, as no openlog(3) sets one
  message = message.substr(0, message.find('\0'));
  const std::int64_t called = monotonic_ns();
  std::unique_lock<std::mutex> guard(link_lock);
  // The time is read under the lock, so that no fork is made while a thread
  // that logs here holds the C library's time-zone lock. A thread that
  // converts a time by other means (localtime_r, gmtime_r, mktime, timegm:
  // stdext's date, the daemon's database helpers) holds it up for no fork:
  // a child forked meanwhile finds that lock held for good and hangs here at
  // its first record. The lock is the C library's own, which no fork handler
  // can take; syslog(3) hangs the same way.
  attempt a{called, pri, record(pri, message)};
  // Records already waiting go first; a stalled logger gets one try.
  if (link.first != nullptr) {
    wait_in_line(a, guard);
  } else if (try_send(a) == result::blocked) {
    if (link.stalled) ++link.lost;
    else wait_in_line(a, guard);
  }
  guard.unlock();
  errno = saved_errno;
}

void stub_closelog() noexcept {
  const std::lock_guard<std::mutex> guard(link_lock);
  close_link();
}

void set_log_path(std::string_view path) {
  if (path.empty() || path.size() >= sizeof link.addr.sun_path || path.find('\0') != std::string_view::npos)
    throw Invalid_argument("syslog path");
  const std::lock_guard<std::mutex> guard(link_lock);
  close_link();
  link.type = SOCK_DGRAM;
  link.lost = 0;
  link.stalled = false;
  std::memset(link.addr.sun_path, 0, sizeof link.addr.sun_path);
  std::memcpy(link.addr.sun_path, path.data(), path.size());
}

}  // namespace q4::syslog
