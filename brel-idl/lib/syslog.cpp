#include "brel-idl/lib/syslog.h"

#include <fcntl.h>
#include <paths.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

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

// The process's connection to the system log: a datagram socket connected to
// the log device. Its descriptor, once made, keeps its number for the life of
// the process (a reconnection puts the new socket in its place), so a thread
// may send on it while another reconnects.
struct log_connection {
  std::atomic<int> fd{-1};
  std::atomic<bool> stale{false};  // to be reconnected before the next record
  std::mutex lock;                 // guards making and replacing the socket
};

log_connection& connection() {
  static auto* c = new log_connection;  // outlives exit: detached threads may still log
  return *c;
}

// Connects a fresh socket to the log device and puts it in the connection's
// place; the connection's descriptor, or -1 when there is none yet and no
// connected socket could be made.
int reconnect() noexcept {
  log_connection& c = connection();
  std::lock_guard<std::mutex> guard(c.lock);
  const int fresh = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fresh < 0) return c.fd.load();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
  const bool joined = ::connect(fresh, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  c.stale.store(false);
  const int current = c.fd.load();
  if (current < 0) {
    if (!joined) {  // no descriptor is kept while there is no log to write to
      ::close(fresh);
      return -1;
    }
    c.fd.store(fresh);
    return fresh;
  }
  if (::dup3(fresh, current, O_CLOEXEC) < 0) {
    ::close(fresh);
    return current;
  }
  ::close(fresh);
  return current;
}

int connected() noexcept {
  log_connection& c = connection();
  const int fd = c.fd.load();
  if (fd >= 0 && !c.stale.load()) return fd;
  return reconnect();
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The record's time stamp, "Mmm dd HH:MM:SS " in local time with the day
// padded by a space, formatted at most once a second by each thread.
std::string_view time_stamp() noexcept {
  struct cache {
    time_t second = -1;
    char text[32] = {};
    std::size_t length = 0;
  };
  thread_local cache c;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != c.second) {
    struct tm tm {};
    ::localtime_r(&now.tv_sec, &tm);
    const int n = std::snprintf(c.text, sizeof c.text, "%s %2d %02d:%02d:%02d ", kMonths[static_cast<std::size_t>(tm.tm_mon) % 12],
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof c.text - 1) : 0;
    c.second = now.tv_sec;
  }
  return {c.text, c.length};
}

}  // namespace

void stub_syslog(facility f, level l, std::string_view message) noexcept {
  const std::size_t length = std::min(message.size(), message.find('\0'));
  int pri = priority(f, l);
  if ((pri & LOG_FACMASK) == 0) pri |= LOG_USER;  // records of facility kern come from the kernel only
  char pri_text[16] = {'<'};
  char* pri_end = std::to_chars(pri_text + 1, pri_text + sizeof pri_text - 1, pri).ptr;
  *pri_end++ = '>';
  const std::string_view stamp = time_stamp();
  const char* ident = program_invocation_short_name;
  iovec parts[5] = {
      {pri_text, static_cast<std::size_t>(pri_end - pri_text)},
      {const_cast<char*>(stamp.data()), stamp.size()},
      {const_cast<char*>(ident), std::strlen(ident)},
      {const_cast<char*>(": "), 2},
      {const_cast<char*>(message.data()), length},
  };
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = std::size(parts);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = attempt == 0 ? connected() : reconnect();
    if (fd < 0) return;
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return;
  }
}

void stub_closelog() noexcept {
  connection().stale.store(true);
  ::closelog();
}

}  // namespace q4::syslog
