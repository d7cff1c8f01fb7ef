#include "brel-idl/lib/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The connection to the system logger. Every use holds link_lock, and makes
// under it only calls that do not wait (the socket is non-blocking and every
// send is MSG_DONTWAIT), so that a logger that stops reading delays nobody.
// The state needs no construction and is never destroyed: threads may log
// while the process exits, and the fork handlers below use it from load time.
struct link_state {
  int fd = -1;                         // connected socket, or -1
  int type = SOCK_DGRAM;               // the kind of socket the logger has
  sockaddr_un addr{AF_UNIX, "/dev/log"};
};
constinit std::mutex link_lock;
constinit link_state link;  // guarded by link_lock
static_assert(std::is_trivially_destructible_v<std::mutex> && std::is_trivially_destructible_v<link_state>,
              "the connection must outlive exit");

void close_link() noexcept {
  if (link.fd >= 0) ::close(link.fd);
  link.fd = -1;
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

// A fork waits for the record being sent, if any; the child drops the
// connection it shares with the parent (a stream must not carry the records
// of two processes) and makes its own at its first record. Registered when the
// program is loaded, for the reason the symboliser's are (see debug.cpp for
// the order of all the fork handlers of the logging path).
[[gnu::constructor(102)]] void register_fork_handlers() {
  (void)::pthread_atfork([] { link_lock.lock(); }, [] { link_lock.unlock(); },
                         [] {
                           close_link();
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

}  // namespace

void stub_syslog(facility f, level l, std::string_view message) noexcept {
  const int saved_errno = errno;
  int pri = priority(f, l);
  if ((pri & LOG_FACMASK) == 0) pri |= LOG_USER;  // syslog(3)'s default facility, as no openlog(3) sets one
  message = message.substr(0, message.find('\0'));
  {
    const std::lock_guard<std::mutex> guard(link_lock);
    // The time is read under the lock, so that no fork is made while a thread
    // that logs here holds the C library's time-zone lock. A thread that
    // converts a time by other means (localtime_r, gmtime_r, mktime, timegm:
    // stdext's date, the daemon's database helpers) holds it up for no fork:
    // a child forked meanwhile finds that lock held for good and hangs here at
    // its first record. The lock is the C library's own, which no fork handler
    // can take; syslog(3) hangs the same way.
    char head[32];
    bool has_time = false;
    const std::size_t head_size = record_head(head, pri, ::time(nullptr), has_time);
    // Without a time, syslog(3) writes no program name either.
    const std::string_view ident = has_time ? std::string_view(program_invocation_short_name) : "";
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (link.fd < 0 && !connect_link()) break;
      char colon[] = ": ";
      char nul[] = "";
      iovec pieces[] = {{head, head_size},
                        {const_cast<char*>(ident.data()), ident.size()},
                        {colon, 2},
                        {const_cast<char*>(message.data()), message.size()},
                        {nul, 1}};
      msghdr msg{};
      msg.msg_iov = pieces;
      msg.msg_iovlen = link.type == SOCK_STREAM ? 5 : 4;  // a stream record ends with a zero byte
      std::size_t total = 0;
      for (std::size_t i = 0; i < msg.msg_iovlen; ++i) total += pieces[i].iov_len;
      const ssize_t sent = retry_eintr([&] { return ::sendmsg(link.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
      if (sent >= 0) {
        // A stream that took part of the record would run it into the next.
        if (static_cast<std::size_t>(sent) != total) close_link();
        break;
      }
      // The logger is busy, short of memory, or refuses a record this long.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE) break;
      // Any other failure: the logger has gone or restarted; once more on a
      // fresh connection.
      close_link();
    }
  }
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
  std::memset(link.addr.sun_path, 0, sizeof link.addr.sun_path);
  std::memcpy(link.addr.sun_path, path.data(), path.size());
}

}  // namespace q4::syslog
