/*
 * Builds file helpers as thin layers over one another: whole-file reads open the path and gather
 * blocks through fd_blocks_fold, and whole-file writes go to a temporary file that
 * atomic_write_to_file renames into place. In_channel owns a stdio stream and hands out lines,
 * which read_lines collects. The path resolver works on text alone, and the seek helpers end in
 * one lseek wrapper.
 */
#include "stdext/lib/sarn-stdext-unix/files.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>

#include "base/defer.h"
#include "base/result.h"
#include "base/syscall.h"

#include "stdext/lib/sarn-stdext-unix/copy_loop.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::unixext {

void unlink_safe(const std::string& path) noexcept { ::unlink(path.c_str()); }

void mkdir_safe(const std::string& path, mode_t perm) {
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) throw q4::Unix_error(errno, "mkdir", path);
}

// Recurses to the topmost ancestor first, since mkdir needs the parent to exist: "/a/b" makes
// "/a", then "/a/b". A parent of "/" or "." ends the recursion.
void mkdir_rec(const std::string& path, mode_t perm) {
  std::string parent = filenameext::dirname(path);
  if (parent != "/" && parent != ".") mkdir_rec(parent, perm);
  mkdir_safe(path, perm);
}

bool file_exists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// O_NONBLOCK makes the open of a FIFO without a reader fail instead of hanging.
void touch_file(const std::string& path) {
  ::close(check_syscall(
      "open", path, [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666); }));
  check_syscall("utimes", path, [&] { return ::utimes(path.c_str(), nullptr); });
}

bool is_empty_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw q4::Unix_error(errno, "stat", path);
  }
  return st.st_size == 0;
}

bool delete_empty_file(const std::string& path) {
  if (!is_empty_file(path)) return false;
  check_syscall("unlink", path, [&] { return ::unlink(path.c_str()); });
  return true;
}

// Components are gathered last first, so each ".." can cancel the next real name met. "/a/b/../c"
// gives c, "..", b, a: c is kept, b is dropped and a is kept, so the result is "/a/c".
std::string resolve_dot_and_dotdot(const std::string& path) {
  std::string p = path.empty() || path[0] != '/' ? filenameext::concat("/", path) : path;
  std::vector<std::string> reversed;
  for (;;) {
    reversed.push_back(filenameext::basename(p));
    std::string dir = filenameext::dirname(p);
    // The root is its own dirname, so this stops once the first component has been taken.
    if (filenameext::dirname(dir) == dir) break;
    p = std::move(dir);
  }
  std::vector<std::string> kept;
  int pending = 0;
  for (const auto& c : reversed) {
    if (c == "." || c == "/") continue;
    if (c == "..") {
      ++pending;
    } else if (pending > 0) {
      --pending;
    } else {
      kept.push_back(c);
    }
  }
  // A ".." still pending here had no name left to cancel, so "/../a" becomes "/a".
  std::string out = "/";
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out = filenameext::concat(out, *it);
  return out;
}

void wait_for_path(const std::string& path, const std::function<void(double)>& delay, std::int64_t timeout) {
  for (std::int64_t attempts = 2 * timeout;; --attempts) {
    // Tested before the path is: timeout 1 allows two looks, each followed by a delay, then fails
    // without a third look; timeout 0 fails without any.
    if (attempts == 0) failwith("No path!");
    if (file_exists(path)) return;
    delay(0.5);
  }
}

In_channel::~In_channel() {
  if (f_) std::fclose(f_);
}

In_channel In_channel::open(const std::string& path) {
  return In_channel(check_syscall("open", path, [&] { return std::fopen(path.c_str(), "re"); }));
}

In_channel In_channel::open_regular(const std::string& path) {
  const int fd = check_syscall("open", path, [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  // On success the stream owns fd; when fdopen fails, fd stays open and is closed below.
  std::FILE* f = err == 0 ? ::fdopen(fd, "r") : nullptr;
  if (!f) {
    if (err == 0) err = errno;
    ::close(fd);
    throw q4::Unix_error(err, "open", path);
  }
  return In_channel(f);
}

// getline hands back what it has gathered when a read fails, so a read
// interrupted by a signal would end a line early and leave the stream's error
// flag set. The part read is kept and reading goes on after the interruption.
std::optional<std::string> In_channel::input_line() {
  char* buf = nullptr;
  std::size_t cap = 0;
  // getline may move buf as it grows, so the cleanup captures the variable by reference and frees
  // its final value.
  auto free_buf = defer([&] { std::free(buf); });
  std::optional<std::string> line;
  for (;;) {
    const ssize_t n = ::getline(&buf, &cap, f_);
    // Saved at once, since the append below may change errno.
    const int err = errno;
    if (n > 0) {
      const bool whole = buf[n - 1] == '\n';
      if (!line) line.emplace();
      line->append(buf, static_cast<std::size_t>(whole ? n - 1 : n));
      if (whole) return line;
    }
    if (!std::ferror(f_)) return line;  // end of file
    std::clearerr(f_);  // the flag stands for this call's failure only
    if (err != EINTR) throw q4::Unix_error(err, "read", "");
  }
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  file_lines_iter([&lines](const std::string& line) { lines.push_back(line); }, path);
  return lines;
}



std::string buffer_of_fd(int fd) {
  std::string out;
  out.reserve(1024);
  // The text is moved into each call and back out, so a block is appended without copying what is
  // already held.
  return fd_blocks_fold(
      1024,
      [](std::string acc, std::string_view block) {
        acc.append(block);
        return acc;
      },
      std::move(out), fd);
}

std::string string_of_fd(int fd) { return buffer_of_fd(fd); }

std::string buffer_of_file(const std::string& path) {
  return with_file(path, O_RDONLY, 0, [](int fd) { return buffer_of_fd(fd); });
}

std::string string_of_file(const std::string& path) { return buffer_of_file(path); }

void write_bytes_to_file(const std::string& path, std::string_view bytes) {
  atomic_write_to_file(path, 0644, [&](int fd) {
    // write_looping gives a short count when the descriptor would block after some progress;
    // failing here skips the rename, so path keeps its old content.
    if (write_looping(fd, bytes.data(), bytes.size()) != bytes.size()) failwith("Short write occured!");
    return Unit{};
  });
}

void write_string_to_file(const std::string& path, std::string_view text) { write_bytes_to_file(path, text); }

std::int64_t copy_file(std::optional<std::int64_t> limit, int src, int dst) {
  // An interrupted read raises, while an interrupted write is retried inside write_once.
  return detail::copy_loop(
      limit, [src](char* buf, std::size_t n) { return read_once(src, buf, n, On_eintr::raise); },
      [dst](const char* buf, std::size_t n) { return write_once(dst, buf, n); });
}

namespace {
std::int64_t seek(int fd, std::int64_t offset, int whence) {
  return check_syscall("lseek", "", [&] { return ::lseek(fd, offset, whence); });
}
}  // namespace

std::int64_t seek_to(int fd, std::int64_t offset) { return seek(fd, offset, SEEK_SET); }
std::int64_t seek_rel(int fd, std::int64_t diff) { return seek(fd, diff, SEEK_CUR); }
// Moving by 0 from the current place reports the offset without changing it.
std::int64_t current_cursor_pos(int fd) { return seek(fd, 0, SEEK_CUR); }

}  // namespace q4::unixext
