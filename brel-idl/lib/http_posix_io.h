// Blocking I/O adapters through which HTTP messages are read and written.
//
// `fd_io` works on a descriptor directly; `channel_io` on buffered channels
// made over a descriptor. Every operation completes before it returns, so the
// sequencing helpers below are plain function application.
//
// Neither adapter owns its descriptor: the caller keeps it open while the
// adapter is used and closes it afterwards. System-call failures raise
// q4::Unix_error(err, call, ""); a channel read or flush past its deadline
// raises Unixext.Timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q4::http_posix_io {

// Sequencing over values that are already there.
template <class T, class F>
decltype(auto) bind(T&& v, F&& f) { return std::forward<F>(f)(std::forward<T>(v)); }
template <class A, class B>
B&& then(A&&, B&& second) { return std::forward<B>(second); }
template <class T>
T&& return_(T&& v) { return std::forward<T>(v); }
template <class F, class L>
void iter(F&& f, const L& list) { for (const auto& x : list) f(x); }

// Matches the end of an HTTP head one byte at a time.
struct Terminator {
  std::string_view pattern;
  std::size_t position = 0;

  static Terminator make(std::string_view pattern) { return {pattern, 0}; }
  void input(char byte) noexcept;
  std::size_t remaining() const noexcept { return pattern.size() - position; }
  bool matched() const noexcept { return position == pattern.size(); }
};

namespace fd_io {

struct Input {
  std::optional<std::string> head_text;
  std::size_t head_pos = 0;
  int fd;
};
using Output = int;

// Reads the head up to and including the first "\r\n\r\n", never a byte past
// it. Raises q4::End_of_file when the input ends first.
std::string read_http_headers(int fd);
// Index of the first CR at or after `start` that is followed by LF; raises
// q4::Not_found when there is none.
std::size_t find_crlf(std::string_view text, std::size_t start);
// Serves the head line by line (reading it whole on the first call); the
// empty line once the head is used up. Never reports end of input.
std::optional<std::string> read_line(Input& in);
// False as soon as the descriptor reports end of input.
bool read_into_exactly(Input& in, char* buffer, std::size_t offset, std::size_t length);
std::optional<std::string> read_exactly(Input& in, std::size_t length);
// One read of at most `length` bytes; empty at end of input.
std::string read(Input& in, std::size_t length);
void write(Output out, std::string_view text);
inline void flush(Output) noexcept {}

}  // namespace fd_io

// A buffered input channel over a descriptor it does not own.
class In_channel {
 public:
  explicit In_channel(int fd, std::size_t capacity = 65536);
  // Reads into `buffer` of `capacity` bytes (at least one), which it owns.
  In_channel(int fd, std::unique_ptr<char[]> buffer, std::size_t capacity);
  In_channel(const In_channel&) = delete;
  In_channel& operator=(const In_channel&) = delete;

  int fd() const noexcept { return fd_; }
  // From now on a read that would wait past `deadline` raises Unixext.Timeout.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept { deadline_ = deadline; }

  // Bytes read from the descriptor but not yet taken.
  std::string_view buffered() const noexcept { return {buf_.get() + pos_, len_ - pos_}; }
  void consume(std::size_t n) noexcept { pos_ += std::min(n, len_ - pos_); }
  // Reads more bytes into the buffer (one read); false at end of input.
  bool fill();

  // Up to a newline (dropped) or the end of input; nullopt when nothing is left.
  std::optional<std::string> input_line();
  // Bytes already buffered, else one read; 0 at end of input.
  std::size_t input(char* buffer, std::size_t length);
  // Exactly `length` bytes; raises q4::End_of_file when the input ends first.
  void really_input(char* buffer, std::size_t length);
  // Hands the buffer (its capacity in `capacity`) back; the channel is empty
  // and unusable afterwards.
  std::unique_ptr<char[]> release_buffer(std::size_t& capacity) noexcept;

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;  // uninitialised beyond len_
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A buffered output channel over a descriptor it does not own. Socket writes
// use MSG_NOSIGNAL. Bytes not flushed when it is destroyed are dropped.
class Out_channel {
 public:
  explicit Out_channel(int fd) : fd_(fd) {}
  Out_channel(const Out_channel&) = delete;
  Out_channel& operator=(const Out_channel&) = delete;

  // From now on a flush that is not done by `deadline` raises
  // Unixext.Timeout, bytes already written staying written. The deadline
  // bounds writes to sockets; other descriptors are written blocking.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept { deadline_ = deadline; }

  void output(std::string_view text) { pending_.append(text); }
  // As output, taking the text over (no copy when nothing is pending).
  void output_string(std::string text) {
    if (pending_.empty()) pending_ = std::move(text);
    else pending_.append(text);
  }
  void flush();
  // Flushes, then writes `text` as flush would, without copying it.
  void flush_with(std::string_view text);

 private:
  void write_out(std::string_view text);
  int fd_;
  std::string pending_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

namespace channel_io {

using Input = In_channel;
using Output = Out_channel;

// One line; a single trailing CR is removed. nullopt at end of input.
std::optional<std::string> read_line(Input& in);
// False on any failure, end of input included.
bool read_into_exactly(Input& in, char* buffer, std::size_t offset, std::size_t length);
std::optional<std::string> read_exactly(Input& in, std::size_t length);
// Whatever one input delivers, at most `length` bytes; empty at end of input.
std::string read(Input& in, std::size_t length);
// Writes and flushes.
void write(Output& out, std::string_view text);
void flush(Output& out);

}  // namespace channel_io

}  // namespace q4::http_posix_io
