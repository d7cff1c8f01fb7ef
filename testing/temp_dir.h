// A GoogleTest fixture holding one temporary directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "testing/temp_directory.h"

namespace q4::test {

// `dir` and `path(name)` as in TempDirectory.
class TempDir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.path(name); }
  std::size_t entries() const { return tmp_.entries(); }

  TempDirectory tmp_;
  const std::string& dir = tmp_.dir();
};

}  // namespace q4::test
