/*
 * Exercises the direct_io functions, copy_from_fd and the file system queries against real
 * descriptors in a per-test temporary directory. Each test makes its own files, pipes or sockets,
 * runs the call and then compares the bytes that arrived or the errno that was raised. Failures go
 * through unix_err, which turns an exception into a number, so a test can check both the errno and
 * the name of the failing system call.
 */
#include "stdext/lib/sarn-stdext-unix/direct_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/temp_dir.h"

namespace q4::unixext {
namespace {

using UnixextDirectIo = q4::test::TempDir;

// Gives the errno of the q4::Unix_error that f raises, or 0 when f returns normally; call is then
// left as it was. Other exceptions pass through and fail the test.
int unix_err(const std::function<void()>& f, std::string* call = nullptr) {
  try {
    f();
  } catch (const q4::Unix_error& e) {
    if (call) *call = e.call();
    return e.err();
  }
  return 0;
}

TEST_F(UnixextDirectIo, WriteChecksRangeAndWritesEverything) {
  std::string data(200000, '\0');
  // The bytes repeat only after 256 positions, so a block written at a wrong offset shows up
  // unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  int fd = ::open(path("plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(direct_io::write(fd, data, 0, 0), 0u);
  // 199999 + 2 is one past the 200000 bytes of data; the file must stay empty for the size check
  // below.
  EXPECT_THROW(direct_io::write(fd, data, 199999, 2), Invalid_argument);
  EXPECT_EQ(direct_io::write(fd, data, 0, data.size()), data.size());
  EXPECT_EQ(direct_io::lseek(fd, 0, SEEK_END), 200000);
  direct_io::fsync(fd);
  ::close(fd);
  EXPECT_EQ(string_of_file(path("plain")), data);
}

TEST_F(UnixextDirectIo, OpenDirectWhereSupported) {
  std::string call;
  int err = unix_err([&] { direct_io::openfile(path("missing"), O_RDONLY, 0); }, &call);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(call, "open");
  int fd = -1;
  err = unix_err([&] { fd = direct_io::openfile(path("d"), O_WRONLY | O_CREAT, 0600); });
  if (err == EINVAL) GTEST_SKIP() << "the file system refuses O_DIRECT";
  ASSERT_EQ(err, 0);
  // 200,704 bytes, which is 49 times 4,096, so the length suits O_DIRECT on 4,096-byte blocks
  // while not being a whole number of 64 KiB steps.
  std::string data(3 * 65536 + 4096, 'd');
  EXPECT_EQ(direct_io::write(fd, data, 0, data.size()), data.size());
  direct_io::close(fd);
  EXPECT_EQ(direct_io::with_openfile(path("d"), O_RDONLY, 0,
                                     [](int f) { return direct_io::lseek(f, 0, SEEK_END); }),
            static_cast<std::int64_t>(data.size()));
}

TEST_F(UnixextDirectIo, CopyFromFdHonoursLimit) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  std::string data(150000, 'k');
  std::thread writer([&] {
    really_write_string(s[0], data);
    ::close(s[0]);
  });
  int fd = ::open(path("c").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(direct_io::copy_from_fd(100000, s[1], fd), 100000);
  // The first call must consume exactly 100000 bytes of the stream, or this one would not find
  // 50000 left before end of input.
  EXPECT_EQ(direct_io::copy_from_fd(std::nullopt, s[1], fd), 50000);
  writer.join();
  ::close(fd);
  ::close(s[1]);
  EXPECT_EQ(string_of_file(path("c")), data);
}

// A short write must not be counted as copied with the rest of the step lost.
TEST_F(UnixextDirectIo, CopyFromFdNeverDropsBytes) {
  write_string_to_file(path("src"), std::string(65536, 's'));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  // With room for only 4,096 bytes and nobody reading, a 65,536-byte step is cut short and the
  // next write gives EAGAIN instead of blocking.
  ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  int src = ::open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(unix_err([&] { direct_io::copy_from_fd(65536, src, p[1]); }), EAGAIN);
  for (int fd : {src, p[0], p[1]}) ::close(fd);
}

TEST_F(UnixextDirectIo, FileSystemQueries) {
  Statvfs_result r = statvfs("/");
  EXPECT_GT(r.f_bsize, 0);
  EXPECT_GT(r.f_namemax, 0);
  std::string call;
  EXPECT_EQ(unix_err([&] { statvfs(path("missing")); }, &call), ENOENT);
  EXPECT_EQ(call, "statvfs");
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  // A directory is not a block device, so the ioctl fails; only the call name is pinned, not the
  // errno.
  EXPECT_NE(unix_err([&] { blkgetsize64(fd); }, &call), 0);
  EXPECT_EQ(call, "ioctl(BLKGETSIZE64)");
  ::close(fd);
}

}  // namespace
}  // namespace q4::unixext
