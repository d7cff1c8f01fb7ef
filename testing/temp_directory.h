// A fresh temporary directory, removed with everything in it when the owner
// goes away.
#pragma once

#include <cstddef>
#include <string>

namespace q4::test {

// Made under the system's temporary directory ("<prefix>-XXXXXX"); the
// constructor raises q4::Unix_error when it cannot be made. Removal ignores
// errors.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "q4-test");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& dir() const noexcept { return dir_; }
  // dir() + "/" + name; nothing is created.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Number of entries directly inside the directory.
  std::size_t entries() const;

 private:
  std::string dir_;
};

}  // namespace q4::test
