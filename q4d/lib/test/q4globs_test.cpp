/*
 * Checks which version text a given dbv file leads to, and the date parser beneath that choice.
 * The fixture writes its files into a temporary directory, and 2018.0829 is the base version the
 * cases are measured against. The version cell is shared by the whole process, so the `init` test
 * relies on no earlier test having called `init`.
 */
#include "q4d/lib/q4globs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/exn.h"
#include "q4d/lib/dbv_helpers.h"
#include "testing/temp_directory.h"

namespace q4 {
namespace {

class Dbv : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  q4::test::TempDirectory tmp_{"q4globs"};
  std::string dir_ = tmp_.dir();
};

TEST_F(Dbv, VersionFromFile) {
  struct Case {
    const char* content;
    const char* version;
  };
  // A later date returns the whole first line, suffix included. For 2019 and 2019.1 the parser
  // throws, and abcd.efgh parses as the start of 1970; each of these leaves the base version.
  const Case cases[] = {
      {"2019.0101\n", "2019.0101"},
      {"2018.0829\n", "2018.0829"},
      {"2018.0828\n", "2018.0829"},
      {"2017.1231", "2018.0829"},
      {"2018.0830-rc1\nsecond line\n", "2018.0830-rc1"},
      {"2019\n", "2018.0829"},
      {"2019.1\n", "2018.0829"},
      {"abcd.efgh\n", "2018.0829"},
      {"", "2018.0829"},
      {"\n2019.0101\n", "2018.0829"},
  };
  for (const auto& c : cases) EXPECT_EQ(q4globs::version_of_dbv_file(write("dbv", c.content)), c.version) << c.content;
  EXPECT_EQ(q4globs::version_of_dbv_file(dir_ + "/missing"), "2018.0829");
}

// The file sits in a world-writable directory: nothing placed there may
// block start-up, exhaust memory or be followed elsewhere.
TEST_F(Dbv, HostileFilesLeaveTheBaseVersion) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(q4globs::version_of_dbv_file(fifo), "2018.0829");

  // The target names a later date, so getting the base version back shows that the link was not
  // followed.
  const std::string target = write("target", "2019.0101\n");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(q4globs::version_of_dbv_file(link), "2018.0829");

  EXPECT_EQ(q4globs::version_of_dbv_file(dir_), "2018.0829");
  EXPECT_EQ(q4globs::version_of_dbv_file("/dev/zero"), "2018.0829");
  // A first line longer than the bound is read only in part.
  EXPECT_EQ(q4globs::version_of_dbv_file(write("long", "2019.0101" + std::string(100000, 'x'))),
            "2019.0101" + std::string(4096 - 9, 'x'));
}

TEST_F(Dbv, InitFixesTheVersion) {
  EXPECT_EQ(q4globs::version(), "2018.0829");
  q4globs::init(write("dbv", "2020.0101\n"));
  EXPECT_EQ(q4globs::version(), "2020.0101");
  // A second `init` replaces the text even when its file is missing; the earlier version is not
  // kept.
  q4globs::init(dir_ + "/none");
  EXPECT_EQ(q4globs::version(), "2018.0829");
}

TEST(DbvHelpers, Timestamps) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 118, 7 and 29 mean 29 August 2018. mktime reads
  // them as local time.
  tm.tm_year = 118;
  tm.tm_mon = 7;
  tm.tm_mday = 29;
  tm.tm_isdst = 0;
  EXPECT_EQ(dbv_helpers::timestamp_of_dbv_string("2018.0829"), static_cast<double>(std::mktime(&tm)));
  // Month 13 rolls over into January of the next year.
  EXPECT_EQ(dbv_helpers::timestamp_of_dbv_string("2018.1301"), dbv_helpers::timestamp_of_dbv_string("2019.0101"));
  std::tm epoch{};
  epoch.tm_year = 70;
  epoch.tm_mday = 1;
  EXPECT_EQ(dbv_helpers::timestamp_of_dbv_string("abcd.efgh"), static_cast<double>(std::mktime(&epoch)));
  EXPECT_THROW(dbv_helpers::timestamp_of_dbv_string("2019"), Not_found);
  EXPECT_THROW(dbv_helpers::timestamp_of_dbv_string("2019.1"), Invalid_argument);
}

}  // namespace
}  // namespace q4
