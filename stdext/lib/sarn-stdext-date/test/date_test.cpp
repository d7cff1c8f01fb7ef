#include "stdext/lib/sarn-stdext-date/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace q4::date {
namespace {

// Central European time with summer time, spelled out so that no zone
// database is needed. Tests run one per process, so the setting stays local.
void use_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Date, OfFloatAndRfc822) {
  struct Case {
    double t;
    const char* iso;
    const char* rfc;
  };
  const Case cases[] = {
      {0.0, "19700101T00:00:00Z", "Thu, 1 Jan 1970 00:00:00 GMT"},
      {1.9, "19700101T00:00:01Z", "Thu, 1 Jan 1970 00:00:01 GMT"},
      {1535536800.0, "20180829T10:00:00Z", "Wed, 29 Aug 2018 10:00:00 GMT"},
      {951782400.0, "20000229T00:00:00Z", "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1.0, "19691231T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(of_float(c.t), c.iso) << c.t;
    EXPECT_EQ(rfc822_of_float(c.t), c.rfc) << c.t;
  }
  EXPECT_EQ(epoch(), "19700101T00:00:00Z");
  EXPECT_THROW(of_float(1e300), Unix_error);
}

// The offset of the zone at the converted date counts, not today's: one date
// in winter and one in summer, so that either season's offset would be wrong
// for one of them.
TEST(Date, ToFloatIsExactUtcWhateverTheLocalZone) {
  use_zone(kCet);
  struct Case {
    const char* text;
    double t;
  };
  const Case cases[] = {
      {"20180115T12:00:00Z", 1516017600.0},
      {"20180715T12:00:00Z", 1531656000.0},
      {"20180715T12:00:00", 1531656000.0},
      {"19691231T23:59:59Z", -1.0},
      {"20180229T00:00:00Z", 1519862400.0},  // normalised to 1 March
  };
  for (const auto& c : cases) EXPECT_EQ(to_float(c.text), c.t) << c.text;
  for (double t : {0.0, 1e9, 1535536800.0, 1535536800.7}) EXPECT_EQ(to_float(of_float(t)), std::trunc(t));
}

TEST(Date, ToFloatLocaltimeUsesTheZoneAtTheDate) {
  use_zone(kCet);
  EXPECT_EQ(to_float_localtime("20180115T12:00:00Z"), 1516017600.0 - 3600);
  EXPECT_EQ(to_float_localtime("20180715T12:00:00Z"), 1531656000.0 - 7200);
}

TEST(Date, ScanFailures) {
  const char* bad[] = {"", "2018", "20180829", "20180829 10:00:00Z", "20180829T10-00:00Z",
                       "20180829T10:00:", "x0180829T10:00:00Z", "2018-08-29"};
  for (const char* s : bad) {
    EXPECT_THROW(to_float(s), Scan_failure) << s;
    EXPECT_THROW(to_float_localtime(s), Scan_failure) << s;
  }
  // Fields are at most that wide and may carry a sign.
  EXPECT_EQ(to_float("20180829T10:00:5Z"), 1535536805.0);
  EXPECT_EQ(to_float("20180829T10:-1:00"), 1535536800.0 - 60);
}

TEST(Date, AssertUtc) {
  for (const char* good : {"20180829T10:00:00Z", "T::Z", "20180829T10:00:00Zrest"})
    EXPECT_NO_THROW(assert_utc(good)) << good;
  for (const char* bad : {"2018-08-29", "", "20180829T10:00:00", "20180829T10:00:0aZ"}) {
    try {
      assert_utc(bad);
      ADD_FAILURE() << bad;
    } catch (const Invalid_argument& e) {
      EXPECT_EQ(e.message(), bad);
    }
  }
  EXPECT_EQ(to_string(of_string("anything")), "anything");
}

}  // namespace
}  // namespace q4::date
