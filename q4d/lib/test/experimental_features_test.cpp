#include "q4d/lib/experimental_features.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <mutex>

#include "brel-idl/lib/debug.h"
#include "testing/temp_directory.h"

namespace q4::experimental_features {
namespace {

std::mutex lines_lock;
std::vector<std::string> lines;

void capture(debug::facility, debug::level, std::string_view line) {
  std::lock_guard<std::mutex> guard(lines_lock);
  lines.emplace_back(line);
}

class Flags : public ::testing::Test {
 protected:
  void SetUp() override {
    set_flag_directory(dir_ + "/features.d");
    debug::set_line_writer(capture);
    lines.clear();
  }
  void TearDown() override {
    debug::set_line_writer(nullptr);
  }
  void make_dir() { ASSERT_EQ(::mkdir((dir_ + "/features.d").c_str(), 0755), 0); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/features.d/" + name, std::ios::binary) << content;
  }
  bool logged(const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  q4::test::TempDirectory tmp_{"flags"};
  std::string dir_ = tmp_.dir();
};

TEST(FlagValues, Strict) {
  EXPECT_TRUE(of_string("true"));
  EXPECT_TRUE(of_string("1"));
  EXPECT_FALSE(of_string("false"));
  EXPECT_FALSE(of_string("0"));
  for (const char* bad : {"TRUE", " 1", "yes", ""}) {
    try {
      of_string(bad);
      ADD_FAILURE() << bad;
    } catch (const UnknownFlagValue& e) {
      EXPECT_EQ(e.value(), bad);
    }
  }
  EXPECT_EQ(to_feature({"vlan", true}), std::make_pair(std::string("restrict_vlan"), std::string("false")));
  EXPECT_EQ(to_feature({"restrict_vlan", false}),
            std::make_pair(std::string("restrict_restrict_vlan"), std::string("true")));
  EXPECT_TRUE(is_script("a.sh"));
  EXPECT_FALSE(is_script("a.SH"));
  EXPECT_FALSE(is_script("sh"));
}

TEST_F(Flags, MissingOrNonDirectoryGivesNoFlags) {
  EXPECT_TRUE(load_all_flags().empty());
  std::ofstream(dir_ + "/features.d") << "x";
  EXPECT_TRUE(load_all_flags().empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(Flags, FileContents) {
  make_dir();
  struct Case {
    const char* content;
    bool on;
  };
  const Case cases[] = {
      {" TRUE\n", true}, {"0", false}, {"tr\nue\n", true}, {"\t1\r\n", true},
      {"FALSE", false},  {"", false},  {"yes", false},     {"\xc0", false},
  };
  for (const auto& c : cases) {
    write("flag", c.content);
    EXPECT_EQ(load_from_file("flag"), c.on) << c.content;
  }
  write("sample", "yes");
  lines.clear();
  EXPECT_FALSE(load_from_file("sample"));
  EXPECT_TRUE(logged("Unknown value yes of flag sample. Assuming it's disabled.")) << lines.size();
}

TEST_F(Flags, ListingSkipsScriptsAndLogsEachFlag) {
  make_dir();
  write("vlan", "1");
  write("hzg", "0");
  write("setup.sh", "1");
  write("tool.SH", "true");
  auto flags = load_all_flags();
  std::sort(flags.begin(), flags.end());
  EXPECT_EQ(flags, (std::vector<flag>{{"hzg", false}, {"tool.SH", true}, {"vlan", true}}));
  EXPECT_TRUE(logged("Found feature flag vlan with value 1"));
  EXPECT_TRUE(logged("Found feature flag hzg with value 0"));
}

TEST_F(Flags, UnreadableEntryFailsTheListing) {
  make_dir();
  ASSERT_EQ(::mkdir((dir_ + "/features.d/sub").c_str(), 0755), 0);
  EXPECT_THROW(load_all_flags(), Exn);
}

}  // namespace
}  // namespace q4::experimental_features
