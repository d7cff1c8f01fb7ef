#include "brel-idl/lib/syslog.h"

#include <gtest/gtest.h>
#include <syslog.h>

namespace q4::syslog {
namespace {

TEST(SyslogNames, Levels) {
  struct Case {
    const char* text;
    level parsed;
    const char* name;
  };
  const Case cases[] = {{"ERR", level::error, "error"},     {"Err", level::error, "error"},
                        {"err", level::error, "error"},     {"Warn", level::warning, "warning"},
                        {"DEBUG", level::debug, "debug"},   {"emergency", level::emergency, "emergency"},
                        {"Critical", level::critical, "critical"}, {"notice", level::notice, "notice"}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_of_string(c.text), c.parsed) << c.text;
    EXPECT_EQ(string_of_level(level_of_string(c.text)), c.name) << c.text;
  }
  for (const char* bad : {"emerg", "crit", "", "Emerg"}) {
    try {
      level_of_string(bad);
      ADD_FAILURE() << bad;
    } catch (const Unknown_level& e) {
      EXPECT_EQ(exn_text(e), std::string("Syslog.Unknown_level(\"") + bad + "\")");
    }
  }
}

TEST(SyslogNames, Facilities) {
  EXPECT_EQ(facility_of_string("daemon"), facility::daemon);
  EXPECT_EQ(facility_of_string("local5"), facility::local5);
  EXPECT_EQ(facility_of_string("uucp"), facility::uucp);
  try {
    facility_of_string("Daemon");
    ADD_FAILURE();
  } catch (const Unknown_facility& e) {
    EXPECT_EQ(exn_text(e), "Syslog.Unknown_facility(\"Daemon\")");
  }
}

TEST(SyslogNames, IsMasked) {
  EXPECT_TRUE(is_masked(level::warning, level::info));
  EXPECT_FALSE(is_masked(level::warning, level::warning));
  EXPECT_FALSE(is_masked(level::warning, level::error));
}

TEST(SyslogNames, Priorities) {
  EXPECT_EQ(priority(facility::daemon, level::debug), LOG_DAEMON | LOG_DEBUG);
  EXPECT_EQ(priority(facility::local5, level::error), LOG_LOCAL5 | LOG_ERR);
  EXPECT_EQ(priority(facility::uucp, level::info), LOG_UUCP | LOG_INFO);
  EXPECT_EQ(priority(facility::local6, level::info), LOG_LOCAL6 | LOG_INFO);
  const int codes[] = {LOG_AUTH,   LOG_AUTHPRIV, LOG_CRON,   LOG_DAEMON, LOG_FTP,    LOG_KERN,   LOG_LOCAL0,
                       LOG_LOCAL1, LOG_LOCAL2,   LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
                       LOG_LPR,    LOG_MAIL,     LOG_NEWS,   LOG_SYSLOG, LOG_USER,   LOG_UUCP};
  for (int f = 0; f < 20; ++f)
    for (int l = 0; l < 8; ++l)
      EXPECT_EQ(priority(static_cast<facility>(f), static_cast<level>(l)), codes[f] | l) << f << " " << l;
}

}  // namespace
}  // namespace q4::syslog
