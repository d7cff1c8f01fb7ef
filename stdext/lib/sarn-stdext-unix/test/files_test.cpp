/*
 * Checks the file helpers: directory creation, path splitting, line and block folds, atomic
 * replacement, copying, seeking and waiting for a path. Most tests run in a fresh temporary
 * directory, prepare input with put, call one helper and then look at the file system or the
 * returned value. put writes with plain system calls, so the input does not depend on the helpers
 * under test. The signal test instead runs a reader on its own thread and steers it through a
 * pipe, and the short-write test uses pipes shrunk to 4,096 bytes.
 */
#include "stdext/lib/sarn-stdext-unix/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "base/defer.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/interruptible.h"
#include "testing/temp_dir.h"

namespace q4::unixext {
namespace {

using UnixextFiles = q4::test::TempDir;

// Creates or overwrites path with content. The ASSERT macros only return from this function, so
// after a failure the calling test still goes on.
void put(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Turns a q4::Unix_error raised by f into its errno, and a normal return into 0. Other exceptions
// are not caught.
int unix_err(const std::function<void()>& f) {
  try {
    f();
  } catch (const q4::Unix_error& e) {
    return e.err();
  }
  return 0;
}

TEST_F(UnixextFiles, MkdirRecAndMkdirSafe) {
  const std::string abc = path("a/b/c");
  mkdir_rec(abc, 0755);
  EXPECT_TRUE(std::filesystem::is_directory(abc));
  EXPECT_NO_THROW(mkdir_rec(abc, 0755));
  put(path("f"), "x");
  // An existing name is accepted even when it is a regular file; only other failures, such as the
  // missing parent below, come through.
  EXPECT_NO_THROW(mkdir_safe(path("f"), 0755));
  EXPECT_EQ(unix_err([&] { mkdir_safe(path("missing/x"), 0755); }), ENOENT);
  // Relative paths are created below the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end for the tests that follow.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  mkdir_rec("r/s", 0700);
  EXPECT_TRUE(std::filesystem::is_directory(path("r/s")));
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(UnixextFiles, SmallFileTests) {
  EXPECT_FALSE(file_exists(path("none")));
  // A missing file does not count as an empty one, and asking is not an error.
  EXPECT_FALSE(is_empty_file(path("none")));
  touch_file(path("t"));
  EXPECT_TRUE(file_exists(path("t")));
  EXPECT_TRUE(is_empty_file(path("t")));
  put(path("full"), "abc");
  // The result tells whether the file was removed: one with content stays and gives false.
  EXPECT_FALSE(delete_empty_file(path("full")));
  EXPECT_TRUE(file_exists(path("full")));
  EXPECT_TRUE(delete_empty_file(path("t")));
  EXPECT_FALSE(file_exists(path("t")));
  // The file is already gone here, so this checks that a missing path raises nothing.
  unlink_safe(path("t"));
}

TEST(UnixextPaths, ResolveDotAndDotdot) {
  // Relative input comes out rooted at "/", and ".." at the root stays there: "/a/../.." goes to
  // "/", then stays at "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"x/../y", "/y"}, {"/a/../..", "/"},
      {"a/./b", "/a/b"},           {"/", "/"},       {"a//b/", "/a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_dot_and_dotdot(in), out) << in;
}

TEST(UnixextPaths, DirnameAndBasename) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"x", ".", "x"}, {"/x", "/", "x"}, {"a/b/", "a", "b"}, {"/", "/", "/"}, {"a//b", "a", "b"}};
  for (const auto& [in, dir, base] : cases) {
    EXPECT_EQ(filenameext::dirname(in), dir) << in;
    EXPECT_EQ(filenameext::basename(in), base) << in;
  }
}

TEST_F(UnixextFiles, LineFolds) {
  put(path("xy"), "x\ny");
  put(path("empty"), "");
  put(path("crlf"), "a\r\nb\n\nc\n");
  EXPECT_EQ(read_lines(path("xy")), (std::vector<std::string>{"x", "y"}));
  // Only "\n" ends a line: the "\r" stays in the text, the empty line counts, and the final "\n"
  // adds no extra line.
  EXPECT_EQ(read_lines(path("crlf")), (std::vector<std::string>{"a\r", "b", "", "c"}));
  int calls = 0;
  // With no lines the initial value 7 comes back untouched and the function is not called.
  EXPECT_EQ(file_lines_fold([&](int acc, const std::string&) { return ++calls, acc + 1; }, 7, path("empty")), 7);
  EXPECT_EQ(calls, 0);
  // Break ends the fold early and keeps the value built so far: "a\r" and "b" are joined, the
  // empty third line stops it, and "c" is never added.
  auto until_third = [](std::string acc, const std::string& line) {
    if (line == "") throw Break();
    return acc + line;
  };
  EXPECT_EQ(file_lines_fold(until_third, std::string(), path("crlf")), "a\rb");
  EXPECT_THROW(file_lines_fold([](int, const std::string&) -> int { throw Not_found(); }, 0, path("xy")),
               Not_found);
  EXPECT_EQ(unix_err([&] { read_lines(path("none")); }), ENOENT);
}

// A signal whose handler does not restart calls, arriving while the reader
// waits on a pipe with nothing or with half a line buffered, costs neither
// the half line nor the rest of the stream.
TEST(UnixextLines, SignalDuringReadKeepsHalfLineAndChannel) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  In_channel ch(::fdopen(p[0], "r"));
  std::vector<std::string> lines;
  // Both flags are shared with the reader thread. ended lets the wait below finish at once if the
  // reader stops early, instead of running into its 60-second limit.
  std::atomic<int> seen{0};
  std::atomic<bool> ended{false};
  test::Interruptible reader(
      [&] {
        auto mark = defer([&] { ended.store(true); });
        lines_iter(
            [&](const std::string& line) {
              lines.push_back(line);
              seen.fetch_add(1);
            },
            ch);
      },
      {SYS_read});
  Fd w(p[1]);  // closed before the reader is joined, whatever happens
  ASSERT_TRUE(reader.wait_asleep());
  EXPECT_TRUE(reader.interrupt());  // nothing buffered
  really_write_string(w.get(), "first\nhal");
  ASSERT_TRUE(test::wait_until([&] { return seen.load() == 1 || ended.load(); }, 60));
  ASSERT_TRUE(reader.wait_asleep());
  EXPECT_TRUE(reader.interrupt());  // "hal" buffered
  really_write_string(w.get(), "f\nlast\n");
  // Closing the last write end gives the reader its end of input; without it the join would never
  // return.
  w.reset();
  EXPECT_NO_THROW(reader.join());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "half", "last"}));
}

TEST_F(UnixextFiles, BlocksAndWholeReads) {
  std::string big(3000, 'q');
  // A distinct last byte shows whether the tail of the file was really read.
  big[2999] = 'z';
  put(path("big"), big);
  EXPECT_EQ(string_of_file(path("big")), big);
  std::vector<std::size_t> sizes;
  with_file(path("big"), O_RDONLY, 0, [&](int fd) {
    // The fold value is passed on unchanged; only the recorded sizes matter. 3000 bytes split into
    // 1024 + 1024 + 952, so the last block is short rather than padded.
    return fd_blocks_fold(1024, [&](int acc, std::string_view b) { return sizes.push_back(b.size()), acc; }, 0, fd);
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 952}));
  EXPECT_EQ(unix_err([&] { string_of_file(path("none")); }), ENOENT);
}

TEST_F(UnixextFiles, AtomicWriteReplacesOrLeavesTargetAlone) {
  write_string_to_file(path("t"), "old");
  EXPECT_EQ(string_of_file(path("t")), "old");
  EXPECT_EQ(::access(path("t").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(path("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The function fails after writing part of the new content. The target must keep "old", and a
  // single directory entry shows that no temporary file is left behind.
  EXPECT_THROW(atomic_write_to_file(path("t"), 0600,
                                    [](int fd) -> int {
                                      really_write_string(fd, "partial");
                                      throw Failure("boom");
                                    }),
               Failure);
  EXPECT_EQ(string_of_file(path("t")), "old");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(atomic_write_to_file(path("t"), 0600, [](int fd) { return really_write_string(fd, "new"), 42; }), 42);
  EXPECT_EQ(string_of_file(path("t")), "new");
  EXPECT_EQ(entries(), 1u);
  // A function giving nothing: so does the write.
  auto write_void = [](int fd) { really_write_string(fd, "void"); };
  // decltype does not evaluate the call, so nothing is written until the next line.
  static_assert(std::is_void_v<decltype(atomic_write_to_file(path("t"), 0600, write_void))>);
  atomic_write_to_file(path("t"), 0600, write_void);
  EXPECT_EQ(string_of_file(path("t")), "void");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(unix_err([&] { write_string_to_file(path("missing/t"), "x"); }), ENOENT);
  EXPECT_FALSE(file_exists(path("missing")));
}

TEST_F(UnixextFiles, TempFileInDirIsFreshAndPrivate) {
  // Two calls for the same target must give different names, both beside the target, which keeps a
  // later rename within one file system.
  std::string a = filenameext::temp_file_in_dir(path("target"));
  std::string b = filenameext::temp_file_in_dir(path("target"));
  EXPECT_NE(a, b);
  EXPECT_EQ(filenameext::dirname(a), dir);
  EXPECT_EQ(filenameext::basename(a).size(), 36u);
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(UnixextFiles, CopyFileLimits) {
  put(path("src"), std::string(1000, 'a'));
  put(path("empty"), "");
  struct Case {
    const char* src;
    std::optional<std::int64_t> limit;
    std::int64_t copied;
  };
  // A limit of 0 copies nothing, whereas no limit copies up to end of file.
  const Case cases[] = {{"src", 0, 0}, {"src", 100, 100}, {"src", std::nullopt, 1000}, {"empty", std::nullopt, 0}};
  for (const auto& c : cases) {
    int src = ::open(path(c.src).c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC empties the shared destination, so its size afterwards is what this case alone
    // copied.
    int dst = ::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(copy_file(c.limit, src, dst), c.copied);
    ::close(src);
    ::close(dst);
    EXPECT_EQ(string_of_file(path("dst")).size(), static_cast<std::size_t>(c.copied));
  }
}

// A destination that takes fewer bytes than offered must not lose the rest
// while counting them as copied.
TEST_F(UnixextFiles, CopyFileNeverDropsBytesOnShortWrites) {
  put(path("src"), std::string(200000, 'b'));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  int src = ::open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
  // One step of 65,536 bytes into a 4,096-byte pipe: the write is short.
  EXPECT_EQ(unix_err([&] { copy_file(65536, src, p[1]); }), EAGAIN);
  ::close(src);
  // A blocking destination drained by a reader receives every byte.
  int q[2];
  ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(q[1], F_SETPIPE_SZ, 4096), 0);
  std::string received;
  // The pipe holds only 4,096 bytes, so the copy would block forever without a thread draining it.
  std::thread reader([&] { received = string_of_fd(q[0]); });
  src = ::open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(copy_file(std::nullopt, src, q[1]), 200000);
  ::close(q[1]);
  // The reader ends only at end of input, so the write end has to be closed before this join.
  reader.join();
  EXPECT_EQ(received.size(), 200000u);
  for (int fd : {src, p[0], p[1], q[0]}) ::close(fd);
}

TEST_F(UnixextFiles, SeekingAndWaitForPath) {
  put(path("s"), "0123456789");
  with_file(path("s"), O_RDONLY, 0, [](int fd) {
    EXPECT_EQ(seek_to(fd, 4), 4);
    // Position 4 plus 3 gives 7, which the cursor query must confirm without moving it.
    EXPECT_EQ(seek_rel(fd, 3), 7);
    EXPECT_EQ(current_cursor_pos(fd), 7);
    return 0;
  });
  int delays = 0;
  // Stands in for sleeping: it checks the length of each pause and counts them, so the test takes
  // no real time.
  auto count = [&](double d) {
    EXPECT_EQ(d, 0.5);
    ++delays;
  };
  try {
    wait_for_path(path("never"), count, 2);
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "No path!");
  }
  // A timeout of 2 seconds in pauses of 0.5 makes 2 / 0.5 = 4 pauses before the failure.
  EXPECT_EQ(delays, 4);
  delays = 0;
  // A timeout of 0 fails even though the path exists, while a positive one finds it without a
  // single pause.
  EXPECT_THROW(wait_for_path(path("s"), count, 0), Failure);
  wait_for_path(path("s"), count, 1);
  EXPECT_EQ(delays, 0);
  // Negative timeout: waits until the path appears.
  wait_for_path(path("later"), [&](double) { if (++delays == 5) put(path("later"), ""); }, -1);
  // The fifth pause creates the file, and the check after it ends the wait.
  EXPECT_EQ(delays, 5);
}

TEST_F(UnixextFiles, WithFileClosesOnFailure) {
  int seen = -1;
  EXPECT_THROW(with_file(path("w"), O_WRONLY | O_CREAT, 0600, [&](int fd) -> int {
                 seen = fd;
                 throw Not_found();
               }),
               Not_found);
  // F_GETFD fails on a closed descriptor, so -1 shows that the exception did not leak it. Nothing
  // may open a descriptor in between, since the number could be reused.
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);
  EXPECT_EQ(with_directory(dir, [](DIR* d) { return d != nullptr; }), true);
}

}  // namespace
}  // namespace q4::unixext
