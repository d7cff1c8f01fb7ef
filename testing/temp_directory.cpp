/*
 * Creates a uniquely named directory through mkdtemp, counts its direct entries on request and
 * deletes the tree on destruction.
 */
#include "testing/temp_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

#include "base/exn.h"

namespace q4::test {

TempDirectory::TempDirectory(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw q4::Unix_error(errno, "mkdtemp", templ);
  dir_ = std::move(templ);
}

TempDirectory::~TempDirectory() {
  // Taking an error_code keeps remove_all from throwing filesystem errors out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::size_t TempDirectory::entries() const {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
}

}  // namespace q4::test
