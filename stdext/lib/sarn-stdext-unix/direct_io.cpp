/*
 * Writes to files opened with O_DIRECT, which bypasses the page cache and can demand aligned
 * memory, so data is first copied into an aligned buffer. The copy from a descriptor feeds the
 * shared copy loop with single reads and these aligned writes. Two separate queries report file
 * system figures and the size of a block device.
 */
#include "stdext/lib/sarn-stdext-unix/direct_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/copy_loop.h"
#include "stdext/lib/sarn-stdext-unix/files.h"

namespace q4::unixext {

namespace direct_io {

namespace {
constexpr std::size_t kChunk = 65536;
// Covers the buffer's address only; lengths and file offsets go to the kernel as the caller gave
// them.
constexpr std::size_t kAlign = 4096;
}  // namespace

int openfile(const std::string& path, int flags, mode_t perm) {
  return check_syscall("open", path, [&] { return ::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC, perm); });
}

void close(int fd) noexcept { ::close(fd); }

std::size_t write(int fd, std::string_view buf, std::size_t off, std::size_t count) {
  // Testing off first keeps the subtraction from wrapping. With 10 bytes and off 4, a count of 7
  // exceeds 6 and is refused.
  if (off > buf.size() || count > buf.size() - off) throw Invalid_argument("Unixext.write");
  std::size_t total = 0;
  while (count > 0) {
    std::size_t n = std::min(count, kChunk);
    void* aligned = nullptr;
    if (int err = ::posix_memalign(&aligned, kAlign, n)) throw q4::Unix_error(err, "write/posix_memalign", "");
    std::memcpy(aligned, buf.data() + off, n);
    ssize_t w = ::write(fd, aligned, n);
    // Saved before free, which may change errno.
    int err = errno;
    std::free(aligned);
    if (w < 0) {
      // Bytes already written are reported rather than lost; EAGAIN is raised only when nothing
      // was written.
      if (err == EAGAIN && total > 0) return total;
      throw q4::Unix_error(err, "write", "");
    }
    off += static_cast<std::size_t>(w);
    count -= static_cast<std::size_t>(w);
    total += static_cast<std::size_t>(w);
  }
  return total;
}

std::int64_t copy_from_fd(std::optional<std::int64_t> limit, int sock, int fd) {
  return detail::copy_loop(
      limit, [sock](char* b, std::size_t n) { return read_once(sock, b, n, On_eintr::raise); },
      [fd](const char* b, std::size_t n) {
        std::size_t w = write(fd, std::string_view(b, n), 0, n);
        // The copy loop advances by this result, so a zero would make it repeat the same write
        // endlessly.
        if (w == 0) throw q4::Unix_error(EAGAIN, "write", "");
        return w;
      });
}

void fsync(int fd) {
  check_syscall("fsync", "", [&] { return ::fsync(fd); });
}

std::int64_t lseek(int fd, std::int64_t offset, int whence) {
  return check_syscall("lseek", "", [&] { return ::lseek(fd, offset, whence); });
}

}  // namespace direct_io

Statvfs_result statvfs(const std::string& path) {
  struct statvfs s;
  check_syscall("statvfs", path, [&] { return ::statvfs(path.c_str(), &s); });
  auto i = [](auto v) { return static_cast<std::int64_t>(v); };
  // Filled by position, so the order must match the members of Statvfs_result.
  return {i(s.f_bsize), i(s.f_frsize), i(s.f_blocks), i(s.f_bfree), i(s.f_bavail), i(s.f_files),
          i(s.f_ffree), i(s.f_favail), i(s.f_fsid),   i(s.f_flag),  i(s.f_namemax)};
}

std::int64_t blkgetsize64(int fd) {
  std::uint64_t size = 0;
  check_syscall("ioctl(BLKGETSIZE64)", "", [&] { return ::ioctl(fd, BLKGETSIZE64, &size); });
  return static_cast<std::int64_t>(size);
}

}  // namespace q4::unixext
