#include "brel-idl/lib/syslog.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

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

void stub_syslog(facility f, level l, std::string_view message) noexcept {
  const std::size_t length = std::min(message.size(), message.find('\0'));
  // Lines of ordinary length are copied to the stack, longer ones to the heap.
  char small[4096];
  std::unique_ptr<char[]> large;
  char* copy = small;
  if (length >= sizeof small) {
    large.reset(new (std::nothrow) char[length + 1]);
    if (!large) return;
    copy = large.get();
  }
  std::memcpy(copy, message.data(), length);
  copy[length] = '\0';
  ::syslog(priority(f, l), "%s", copy);
}

void stub_closelog() noexcept { ::closelog(); }

}  // namespace q4::syslog
