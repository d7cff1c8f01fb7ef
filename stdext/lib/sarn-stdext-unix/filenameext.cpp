/*
 * Splits and joins paths purely by their text, and makes uniquely named files beside a given path
 * by exclusive creation.
 */
#include "stdext/lib/sarn-stdext-unix/filenameext.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "base/exn.h"

namespace q4::filenameext {

// Cuts from the right in three steps: trailing slashes, last component, slashes before it. For
// "a//b/" n stops at 3, then 2, then 0, giving "a".
std::string dirname(std::string_view name) {
  if (name.empty()) return ".";
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(name.size()) - 1;
  while (n >= 0 && name[n] == '/') --n;
  if (n < 0) return std::string(name.substr(0, 1));
  while (n >= 0 && name[n] != '/') --n;
  if (n < 0) return ".";
  while (n >= 0 && name[n] == '/') --n;
  if (n < 0) return std::string(name.substr(0, 1));
  return std::string(name.substr(0, n + 1));
}

std::string basename(std::string_view name) {
  if (name.empty()) return ".";
  std::ptrdiff_t end = static_cast<std::ptrdiff_t>(name.size()) - 1;
  while (end >= 0 && name[end] == '/') --end;
  if (end < 0) return std::string(name.substr(0, 1));
  std::ptrdiff_t beg = end;
  while (beg >= 0 && name[beg] != '/') --beg;
  // For a bare name beg is -1 here, so the copy starts at 0.
  return std::string(name.substr(beg + 1, end - beg));
}

std::string concat(std::string_view dir, std::string_view file) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += file;
  return out;
}

std::string temp_file_in_dir(std::string_view path) {
  const std::string dir = dirname(path);
  for (;;) {
    uuid_t raw;
    char text[37];
    uuid_generate_random(raw);
    uuid_unparse_lower(raw, text);
    std::string name = dir + "/" + text;
    // O_EXCL makes the kernel refuse a name already taken, so two callers cannot get the same
    // file; EEXIST leads to another round.
    int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_EXCL | O_RDONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) throw Unix_error(errno, "open", name);
  }
}

}  // namespace q4::filenameext
