/*
 * Chooses the daemon's version text and hands out copies of it. `init` has `version_of_dbv_file`
 * weigh the date on a file's first line against the base version, then stores the winner in one
 * process-wide cell. `version` copies the text out of that cell under the same lock.
 */
#include "q4d/lib/q4globs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/syscall.h"
#include "q4d/lib/dbv_helpers.h"

namespace q4::q4globs {
namespace {

constexpr std::size_t kMaxLine = 4096;

// Never destroyed: request threads read it while the process exits.
struct Version {
  std::mutex lock;
  std::string text = kBaseVersion;  // guarded by lock
};
Version& version_cell() {
  static auto* v = new Version;
  return *v;
}

// The first line of a regular file, without its line feed; nullopt for
// anything else or an empty file.
std::optional<std::string> first_line(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO with no writer return at once, so that the fstat below can
  // turn it away. Because fstat works on the descriptor, the file checked is the very file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string buf;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    buf.resize(kMaxLine);
    std::size_t got = 0;
    while (got < kMaxLine) {
      const ssize_t n = retry_eintr([&] { return ::read(fd, buf.data() + got, kMaxLine - got); });
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // Bytes past `got` are still zero, so a line feed can only be found among those read.
      if (buf.find('\n') < got) break;
    }
    buf.resize(got);
  }
  ::close(fd);
  if (buf.empty()) return std::nullopt;
  return buf.substr(0, buf.find('\n'));
}

}  // namespace

std::string version_of_dbv_file(const std::string& path) {
  try {
    const double t0 = dbv_helpers::timestamp_of_dbv_string(kBaseVersion);
    const auto line = first_line(path);
    if (!line) return kBaseVersion;
    const double t1 = dbv_helpers::timestamp_of_dbv_string(*line);
    // Equal dates keep the base version. A suffix stays in the result: 2018.0830-rc1 is later than
    // 2018.0829 and comes back whole.
    return t1 > t0 ? *line : kBaseVersion;
  } catch (...) {
    return kBaseVersion;
  }
}

void init(const std::string& dbv_path) {
  std::string v = version_of_dbv_file(dbv_path);
  Version& cell = version_cell();
  std::lock_guard<std::mutex> guard(cell.lock);
  cell.text = std::move(v);
}

std::string version() {
  Version& cell = version_cell();
  std::lock_guard<std::mutex> guard(cell.lock);
  return cell.text;
}

}  // namespace q4::q4globs
