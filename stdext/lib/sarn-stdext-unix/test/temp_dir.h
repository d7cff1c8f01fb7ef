// A fresh temporary directory per test, removed with its contents afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace q4::test {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "q4-unixext-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so templ must be a writable string, and dir
    // is taken from it after the call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Counts direct children, not recursively: a subdirectory holding three files adds one.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  std::string dir;
};

}  // namespace q4::test
