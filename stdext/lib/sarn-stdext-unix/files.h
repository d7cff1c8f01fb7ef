// File-level helpers of Unixext: safe path creation and removal,
// open-run-close wrappers, line and block folds, whole-file reads, atomic
// replacement, copying, seeking and waiting for a path.
//
// System-call failures raise q4::Unix_error(err, call, arg) unless a
// declaration says otherwise. Every descriptor opened here is close-on-exec.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-unix/filenameext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::unixext {

// Raised by a folded function to end `lines_fold` early: Unixext.Break.
class Break : public Exn {
 public:
  Break() : Exn("Unixext.Break") {}
};

// ---- Paths and directories ----

// Removes the path; every failure is ignored.
void unlink_safe(const std::string& path) noexcept;
// Creates a directory; an existing path (EEXIST) is no error.
void mkdir_safe(const std::string& path, mode_t perm);
// Creates the directory and its missing ancestors, top down, each with perm.
void mkdir_rec(const std::string& path, mode_t perm);
// True when the path exists (and its status can be read).
bool file_exists(const std::string& path) noexcept;
// Creates the path when missing (mode 0666 before the umask) and sets its
// access and modification times to now.
void touch_file(const std::string& path);
// True for a file of size 0; false when the path is missing.
bool is_empty_file(const std::string& path);
// Removes an empty file and gives true; gives false (and keeps the file) otherwise.
bool delete_empty_file(const std::string& path);
// Lexical normalisation against the root: "x/../y" -> "/y". No file-system access.
std::string resolve_dot_and_dotdot(const std::string& path);
// Polls the path every 0.5 s through `delay` until it exists; after
// 2 * timeout attempts fails with Failure("No path!"). A negative timeout
// waits without limit.
void wait_for_path(const std::string& path, const std::function<void(double)>& delay, std::int64_t timeout);

// ---- Open-run-close wrappers ----

// Opens path (O_CLOEXEC is added to flags), runs f(fd) and closes fd whatever
// happens, ignoring a close error. The descriptor must not outlive f.
template <class F>
auto with_file(const std::string& path, int flags, mode_t perm, F&& f) {
  const int fd = check_syscall("open", path, [&] { return ::open(path.c_str(), flags | O_CLOEXEC, perm); });
  return pervasiveext::finally([&] { return f(fd); }, [fd] { ::close(fd); });
}

// A buffered input channel over a file opened for reading. Move-only; closes
// its file when destroyed.
class In_channel {
 public:
  explicit In_channel(std::FILE* f) : f_(f) {}
  In_channel(In_channel&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  In_channel& operator=(In_channel&&) = delete;
  ~In_channel();
  // Opens path read-only; raises q4::Unix_error(err, "open", path).
  static In_channel open(const std::string& path);
  // Opens path read-only without waiting on it (a FIFO without a writer, a
  // device) and keeps it only when it is a regular file (a symbolic link is
  // followed); any other entry raises q4::Unix_error(EISDIR for a directory,
  // EINVAL otherwise, "open", path).
  static In_channel open_regular(const std::string& path);
  // The next line without its newline; a last line without one still counts.
  // nullopt at end of file. A read interrupted by a signal is resumed, the
  // part of the line already read kept; any other read error raises
  // q4::Unix_error(err, "read", "").
  std::optional<std::string> input_line();

 private:
  std::FILE* f_;
};

// Runs f(channel) on path opened read-only, closing it whatever happens.
template <class F>
auto with_input_channel(const std::string& path, F&& f) {
  In_channel ch = In_channel::open(path);
  return f(ch);
}

// Runs f(DIR*) on a directory stream of path, closing it whatever happens
// (a close error is ignored).
template <class F>
auto with_directory(const std::string& path, F&& f) {
  DIR* d = check_syscall("opendir", path, [&] { return ::opendir(path.c_str()); });
  return pervasiveext::finally([&] { return f(d); }, [d] { ::closedir(d); });
}

// ---- Line and block folds ----

// acc := f(acc, line) for each line; Break from f ends the fold with the
// accumulator held before that call. Other exceptions of f propagate. To keep
// that accumulator, each call gets a copy of it: a fold whose accumulator
// grows with the file costs time quadratic in the file's size.
template <class F, class A>
A lines_fold(F&& f, A start, In_channel& ch) {
  A acc = std::move(start);
  while (auto line = ch.input_line()) {
    try {
      A next = f(A(acc), *line);
      acc = std::move(next);
    } catch (const Break&) {
      return acc;
    }
  }
  return acc;
}

template <class F>
void lines_iter(F&& f, In_channel& ch) {
  lines_fold([&](bool acc, const std::string& line) { f(line); return acc; }, true, ch);
}

template <class F, class A>
A file_lines_fold(F&& f, A start, const std::string& path) {
  return with_input_channel(path, [&](In_channel& ch) { return lines_fold(f, std::move(start), ch); });
}

template <class F>
void file_lines_iter(F&& f, const std::string& path) {
  with_input_channel(path, [&](In_channel& ch) { lines_iter(f, ch); });
}

// The file's lines in file order, in time linear in the file's size.
std::vector<std::string> read_lines(const std::string& path);

// acc := f(acc, block) for each read of at most `size` bytes until end of
// file. The view is valid only during the call to f. A failing read (EINTR
// included) raises q4::Unix_error(err, "read", "").
template <class F, class A>
A fd_blocks_fold(std::size_t size, F&& f, A start, int fd) {
  std::string block(size, '\0');
  A acc = std::move(start);
  for (;;) {
    std::size_t n = read_once(fd, block.data(), size, On_eintr::raise);
    if (n == 0) return acc;
    acc = f(std::move(acc), std::string_view(block.data(), n));
  }
}

// ---- Whole-content reads ----

std::string buffer_of_fd(int fd);
std::string string_of_fd(int fd);
std::string buffer_of_file(const std::string& path);
std::string string_of_file(const std::string& path);

// ---- Writing and copying ----

// Runs f(fd) on a fresh temporary file beside path, created with mode perm,
// then renames it over path, and gives f's result (none when f returns void).
// On any failure of f, the close or the rename the temporary file is removed
// and path is untouched. No data is flushed.
template <class F>
std::invoke_result_t<F&, int> atomic_write_to_file(const std::string& path, mode_t perm, F&& f) {
  using R = std::invoke_result_t<F&, int>;
  std::string tmp = filenameext::temp_file_in_dir(path);
  check_syscall("chmod", tmp, [&] { return ::chmod(tmp.c_str(), perm); });
  return pervasiveext::finally(
      [&]() -> R {
        const int fd = check_syscall("open", tmp, [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, perm); });
        auto write = [&]() -> R {
          return pervasiveext::finally([&]() -> R { return f(fd); },
                                       [fd] {
                                         if (::close(fd) != 0) throw q4::Unix_error(errno, "close", "");
                                       });
        };
        auto rename = [&] { check_syscall("rename", tmp, [&] { return ::rename(tmp.c_str(), path.c_str()); }); };
        if constexpr (std::is_void_v<R>) {
          write();
          rename();
        } else {
          R r = write();
          rename();
          return r;
        }
      },
      [&] { unlink_safe(tmp); });
}

// Atomically replaces path's content (mode 0644). Fails with
// Failure("Short write occured!") when not every byte could be written.
void write_bytes_to_file(const std::string& path, std::string_view bytes);
void write_string_to_file(const std::string& path, std::string_view text);

// Copies from src to dst in 65,536-byte steps until end of file or until
// `limit` bytes are copied; every byte read is written (a write that cannot
// complete raises). Gives the number of bytes copied.
std::int64_t copy_file(std::optional<std::int64_t> limit, int src, int dst);

// ---- Seeking (offsets from the start of the file) ----

std::int64_t seek_to(int fd, std::int64_t offset);
std::int64_t seek_rel(int fd, std::int64_t diff);
std::int64_t current_cursor_pos(int fd);

}  // namespace q4::unixext
