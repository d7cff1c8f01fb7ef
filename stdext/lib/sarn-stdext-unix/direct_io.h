// Direct I/O (bypassing the page cache) and file-system queries of Unixext.
//
// Failures raise q4::Unix_error(err, call, arg) with the call names given
// below. Descriptors opened here are close-on-exec; the caller owns them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"

namespace q4::unixext {

namespace direct_io {

// Opens path with flags | O_DIRECT; failure: "open" with the path.
int openfile(const std::string& path, int flags, mode_t perm);
// Closes fd, ignoring any error.
void close(int fd) noexcept;

// Runs f(fd) on path opened for direct I/O, closing it whatever happens.
template <class F>
auto with_openfile(const std::string& path, int flags, mode_t perm, F&& f) {
  int fd = openfile(path, flags, perm);
  return pervasiveext::finally([&] { return f(fd); }, [fd] { close(fd); });
}

// Writes buf[off, off + count) in chunks of at most 65,536 bytes, each
// through a fresh 4,096-byte-aligned buffer. A range outside buf raises
// q4::Invalid_argument("Unixext.write") before any system call. Gives the
// bytes written: all of them, or fewer only when the descriptor would block
// after some progress. Other failures raise "write" (the count is lost).
std::size_t write(int fd, std::string_view buf, std::size_t off, std::size_t count);

// Copies from sock to fd with `write`, in 65,536-byte steps, until end of
// input or `limit` bytes; every byte read is written or the call raises.
std::int64_t copy_from_fd(std::optional<std::int64_t> limit, int sock, int fd);

// Flushes data and metadata to the device; failure: "fsync".
void fsync(int fd);

// 64-bit seek; whence is SEEK_SET, SEEK_CUR or SEEK_END. Failure: "lseek".
std::int64_t lseek(int fd, std::int64_t offset, int whence);

}  // namespace direct_io

struct Statvfs_result {
  std::int64_t f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid, f_flag,
      f_namemax;
};

// Statistics of the file system holding path; failure: "statvfs".
Statvfs_result statvfs(const std::string& path);

// Size in bytes of a block device; failure: "ioctl(BLKGETSIZE64)".
std::int64_t blkgetsize64(int fd);

}  // namespace q4::unixext
