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

// The connection to the system logger, and what the binding keeps with it.
// Every use holds link_lock, and makes under it only calls that do not wait
// (the socket is non-blocking and every send is MSG_DONTWAIT); a record that
// finds no room waits for it with the lock released (see stub_syslog), so
// that a slow logger holds up no fork and no thread but the one logging. The
// state needs no construction and is never destroyed: threads may log while
// the process exits, and the fork handlers below use it from load time.
struct link_state {
  int fd = -1;                         // connected socket, or -1
  int type = SOCK_DGRAM;               // the kind of socket the logger has
  sockaddr_un addr{AF_UNIX, "/dev/log"};
  bool stalled = false;                // a record's wait for room ran out, and none went through since
  std::uint64_t lost = 0;              // records dropped since the last count was sent
  // The rest of a record a stream took in part: sent before any other record
  // on this connection, until `rest_deadline` (monotonic nanoseconds), when
  // what is left closes the connection. `rest_id` names each rest kept.
  char* rest = nullptr;                // malloc'ed; kept for reuse
  std::size_t rest_size = 0;
  std::size_t rest_capacity = 0;
  std::uint64_t rest_id = 0;
  std::int64_t rest_deadline = 0;
  // The descriptors through which records wait for room (copies of the
  // connection's), -1 in free places; a child of fork closes them.
  std::array<int, 16> watching{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};
constinit std::mutex link_lock;
constinit link_state link;  // guarded by link_lock
constinit std::atomic<std::int64_t> wait_bound_ns{kDefaultSendWait.count() * 1000000};
static_assert(std::is_trivially_destructible_v<std::mutex> && std::is_trivially_destructible_v<link_state>,
              "the connection must outlive exit");

// Closes the connection; a rest still unsent leaves its record cut, and lost.
// The socket is shut down first, so that the records waiting for room on it
// (through copies of its descriptor) are woken at once, unless `shared`: a
// child of fork must leave the socket it shares with its parent alone.
void close_link(bool shared = false) noexcept {
  if (link.fd >= 0 && !shared) ::shutdown(link.fd, SHUT_RDWR);
  if (link.fd >= 0) ::close(link.fd);
  link.fd = -1;
  if (link.rest_size != 0) ++link.lost;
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
// and makes its own at its first record. Registered when the program is
// loaded, for the reason the symboliser's are (see debug.cpp for the order of
// all the fork handlers of the logging path).
[[gnu::constructor(102)]] void register_fork_handlers() {
  (void)::pthread_atfork([] { link_lock.lock(); }, [] { link_lock.unlock(); },
                         [] {
                           close_link(true);
                           for (int& fd : link.watching) {
                             if (fd >= 0) ::close(fd);
                             fd = -1;
                           }
                           link.lost = 0;
                           link.stalled = false;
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

std::int64_t monotonic_ns() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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
  // Sized for the connection's kind of socket.
  void frame() noexcept {
    count = link.type == SOCK_STREAM ? 5 : 4;  // a stream record ends with a zero byte
    total = 0;
    for (std::size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
  }
};

enum class outcome { sent, kept, blocked, refused, broken };

// Sends iov without waiting. `kept`: a stream took part of it, and the rest
// is kept with the connection; `blocked`: no room; `refused`: too long for
// the socket (or a rest without memory to keep it, whose connection is then
// closed); `broken`: the logger has gone or restarted.
outcome send_now(const iovec* iov, std::size_t count, std::size_t total, std::int64_t deadline) noexcept {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  const ssize_t n = retry_eintr([&] { return ::sendmsg(link.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return outcome::blocked;
    return errno == EMSGSIZE ? outcome::refused : outcome::broken;
  }
  auto taken = static_cast<std::size_t>(n);
  if (taken == total) return outcome::sent;
  const std::size_t rest = total - taken;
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
    const std::size_t skip = std::min(taken, iov[i].iov_len);
    taken -= skip;
    if (skip == iov[i].iov_len) continue;
    std::memcpy(link.rest + link.rest_size, static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
    link.rest_size += iov[i].iov_len - skip;
  }
  ++link.rest_id;
  link.rest_deadline = deadline;
  return outcome::kept;
}

// Sends what it can of the rest kept with the connection: `sent` once none is
// left.
outcome send_rest() noexcept {
  const ssize_t n =
      retry_eintr([&] { return ::send(link.fd, link.rest, link.rest_size, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? outcome::blocked : outcome::broken;
  const auto taken = static_cast<std::size_t>(n);
  std::memmove(link.rest, link.rest + taken, link.rest_size - taken);
  link.rest_size -= taken;
  return link.rest_size == 0 ? outcome::sent : outcome::blocked;
}

// Sends the count of records lost, as a warning of facility `pri`'s; once it
// goes, the logger no longer counts as stalled.
outcome send_lost(int pri, std::int64_t deadline) noexcept {
  const std::uint64_t lost = link.lost;
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%llu log records lost", static_cast<unsigned long long>(lost));
  record r((pri & LOG_FACMASK) | LOG_WARNING, std::string_view(text, static_cast<std::size_t>(n)));
  r.frame();
  const outcome o = send_now(r.pieces, r.count, r.total, deadline);
  if (o == outcome::sent || o == outcome::kept || o == outcome::refused) link.lost -= lost;
  if (o == outcome::sent || o == outcome::kept) link.stalled = false;
  return o;
}

}  // namespace

void set_send_wait(std::chrono::milliseconds bound) noexcept {
  wait_bound_ns.store(std::max<std::int64_t>(bound.count(), 0) * 1000000);
}

void stub_syslog(facility f, level l, std::string_view message) noexcept {
  const int saved_errno = errno;
  int pri = priority(f, l);
  if ((pri & LOG_FACMASK) == 0) pri |= LOG_USER;  // syslog(3)'s default facility, as no openlog(3) sets one
  message = message.substr(0, message.find('\0'));
  std::unique_lock<std::mutex> guard(link_lock);
  // The time is read under the lock, so that no fork is made while a thread
  // that logs here holds the C library's time-zone lock. A thread that
  // converts a time by other means (localtime_r, gmtime_r, mktime, timegm:
  // stdext's date, the daemon's database helpers) holds it up for no fork:
  // a child forked meanwhile finds that lock held for good and hangs here at
  // its first record. The lock is the C library's own, which no fork handler
  // can take; syslog(3) hangs the same way.
  record own(pri, message);
  std::int64_t deadline = -1;  // set when the record first finds no room
  auto deadline_now = [&] {
    if (deadline < 0) deadline = monotonic_ns() + wait_bound_ns.load();
    return deadline;
  };
  std::uint64_t own_rest = 0;  // the id of this record's rest, while kept
  int failures = 0;
  for (;;) {
    if (own_rest != 0 && (link.rest_size == 0 || link.rest_id != own_rest)) break;  // sent, or cut (and counted)
    if (link.fd < 0 && !connect_link()) {
      if (own_rest == 0) ++link.lost;
      break;
    }
    // The rest of a record partly sent goes first, then the count of the
    // records lost, then this record.
    outcome o = link.rest_size != 0 ? send_rest() : outcome::sent;
    if (o == outcome::sent && own_rest == 0 && link.lost != 0) o = send_lost(pri, deadline_now());
    if (o == outcome::sent && own_rest == 0 && link.rest_size == 0) {
      own.frame();
      o = send_now(own.pieces, own.count, own.total, deadline_now());
      if (o == outcome::kept) own_rest = link.rest_id;
    }
    if (o == outcome::sent || o == outcome::kept) {
      link.stalled = false;  // the logger takes records
      if (o == outcome::sent && own_rest == 0) break;
      continue;
    }
    if (o == outcome::refused) {  // a record too long for the logger's socket
      ++link.lost;
      break;
    }
    if (o == outcome::broken) {  // once more on a fresh connection
      close_link();
      if (++failures < 2) continue;
      if (own_rest == 0) ++link.lost;
      break;
    }
    // No room. A rest whose bound has run out closes its connection, cutting
    // its record; a stalled logger gets no wait; else the record waits for
    // room, with the lock released, until its own bound.
    const std::int64_t now = monotonic_ns();
    if (link.rest_size != 0 && now >= link.rest_deadline) {
      close_link();
      link.stalled = true;
      continue;
    }
    if (own_rest == 0 && (link.stalled || now >= deadline_now())) {
      link.stalled = true;
      ++link.lost;
      break;
    }
    // The wait watches the connection the record was tried on through a
    // descriptor of its own, never the number another thread may close and
    // reuse meanwhile; whatever it finds, the record is tried again on the
    // connection there is then.
    std::int64_t until = own_rest != 0 ? link.rest_deadline : deadline;
    if (link.rest_size != 0) until = std::min(until, link.rest_deadline);
    int* place = std::find(link.watching.begin(), link.watching.end(), -1);
    const int watch = place == link.watching.end() ? -1 : ::fcntl(link.fd, F_DUPFD_CLOEXEC, 3);
    if (watch >= 0) *place = watch;
    guard.unlock();
    if (watch >= 0) {
      pollfd p{watch, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>((until - now + 999999) / 1000000, 1, 60000)));
    } else {  // no room to watch from: a short pause
      const struct timespec pause {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
    guard.lock();
    if (watch >= 0) {
      ::close(watch);
      *place = -1;
    }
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
