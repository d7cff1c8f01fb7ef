/*
 * Checks how feature flags are read from a directory of small files and turned into restrictions.
 * The fixture points the loader at a features.d path inside a temporary directory and captures log
 * lines in a shared vector, which tests search for expected messages. It does not create
 * features.d itself, so that a test can leave it missing; `make_dir` has to come before `write`.
 */
#include "q4d/lib/experimental_features.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "brel-idl/lib/debug.h"
#include "testing/temp_directory.h"

namespace q4::experimental_features {
namespace {

std::mutex lines_lock;
std::vector<std::string> lines;

// The FIFO test loads flags on another thread, so a line can arrive from there; hence the lock.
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
  // Must stay declared before `dir_`, which is initialised from it: members are initialised in
  // declaration order.
  q4::test::TempDirectory tmp_{"flags"};
  std::string dir_ = tmp_.dir();
};

TEST(FlagValues, Strict) {
  EXPECT_TRUE(of_string("true"));
  EXPECT_TRUE(of_string("1"));
  EXPECT_FALSE(of_string("false"));
  EXPECT_FALSE(of_string("0"));
  // `of_string` accepts neither upper case nor surrounding space; the file loader cleans the text
  // first, as the FileContents cases show.
  for (const char* bad : {"TRUE", " 1", "yes", ""}) {
    try {
      of_string(bad);
      ADD_FAILURE() << bad;
    } catch (const UnknownFlagValue& e) {
      EXPECT_EQ(e.value(), bad);
    }
  }
  // The sense is inverted: a flag that is on gives "false" for the restriction. The prefix is
  // added even to a name that already has it.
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
  // Case is ignored and a line feed is dropped even inside the word, so "tr\nue\n" reads true.
  // Text that is still no known value, such as "yes", gives false instead of an exception.
  const Case cases[] = {
      {" TRUE\n", true}, {"0", false}, {"tr\nue\n", true}, {"\t1\r\n", true},
      {"FALSE", false},  {"", false},  {"yes", false},     {"\xc0", false},
  };
  for (const auto& c : cases) {
    write("flag", c.content);
    EXPECT_EQ(load_from_file("flag"), c.on) << c.content;
  }
  write("sample", "yes");
  // Drops the lines logged by the loop above, so the message has to come from the load below.
  lines.clear();
  EXPECT_FALSE(load_from_file("sample"));
  EXPECT_TRUE(logged("Unknown value yes of flag sample. Assuming it's disabled.")) << lines.size();
}

// The entries of the flag directory in the order the system lists them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A directory that cannot be opened yields an empty list, which the size check in the listing
  // test then catches.
  while (const dirent* e = d ? ::readdir(d.get()) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  return names;
}

TEST_F(Flags, ListingSkipsScriptsAndLogsEachFlag) {
  make_dir();
  // Only setup.sh is a script, as the suffix test is case-sensitive: tool.SH counts as a flag,
  // which leaves seven of the eight files.
  const std::vector<flag> files = {{"vlan", true}, {"hzg", false}, {"setup.sh", true}, {"tool.SH", true},
                                   {"cifs", false}, {"sample", true}, {"ad", true}, {"kpt", false}};
  for (const auto& [name, on] : files) write(name, on ? "1" : "0");
  std::vector<flag> expected;  // listing order, scripts left out
  for (const auto& name : listing(dir_ + "/features.d"))
    for (const auto& f : files)
      if (f.first == name && !is_script(name)) expected.push_back(f);
  ASSERT_EQ(expected.size(), files.size() - 1);
  EXPECT_EQ(load_all_flags(), expected);
  EXPECT_TRUE(logged("Found feature flag vlan with value 1"));
  EXPECT_TRUE(logged("Found feature flag hzg with value 0"));
}

TEST_F(Flags, UnreadableEntryFailsTheListing) {
  make_dir();
  ASSERT_EQ(::mkdir((dir_ + "/features.d/sub").c_str(), 0755), 0);
  // A subdirectory cannot be read as a flag file, and the failure is raised rather than the entry
  // skipped.
  EXPECT_THROW(load_all_flags(), Exn);
}

// A FIFO is refused at once rather than waited on for a writer.
TEST_F(Flags, AFifoFailsTheListingWithoutBlocking) {
  make_dir();
  write("vlan", "1");
  const std::string fifo = dir_ + "/features.d/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Runs on another thread so that a blocked open shows up as a timeout. `get` and the future's
  // destructor would both wait for that thread, so the timeout branch has to release it.
  auto outcome = std::async(std::launch::async, [] {
    try {
      load_all_flags();
      return std::string("no failure");
    } catch (...) {
      return current_exn_text();
    }
  });
  if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked reader go
  }
  EXPECT_EQ(outcome.get(), "Unix_error(EINVAL, \"open\", \"" + fifo + "\")");
}

}  // namespace
}  // namespace q4::experimental_features
