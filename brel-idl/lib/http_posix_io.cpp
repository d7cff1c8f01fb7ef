/*
 * Reads and writes HTTP messages over descriptors, either directly or through buffered channels
 * that can carry a deadline. The direct reader takes the head in tiny reads that cannot run past
 * its end, so that body reads can follow on the bare descriptor; the channel reader takes whatever
 * arrives and keeps the surplus in its buffer. One descriptor must therefore not be read both ways
 * while a channel still holds bytes. With a deadline set, sockets are tried without blocking first
 * and polled only when they are not ready.
 */
#include "brel-idl/lib/http_posix_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/exn.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http_posix_io {

namespace {

using unixext::read_once;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The time left before `deadline`, in whole milliseconds; raises
// Unixext.Timeout when less than one is left.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw unixext::Timeout();
  return left;
}

// Waits until fd is ready for `events`; raises Unixext.Timeout once the
// deadline has passed.
void wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = time_left(deadline);
    pollfd p{fd, events, 0};
    // The count was rounded down, so one millisecond is added to keep poll from waking just before
    // the deadline. The cap keeps the value within int and only costs another turn: with 90 s
    // left, poll waits 60 s, then the loop asks for the remaining 30 s.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    // Errors and hang-ups also count as ready; the read or write that follows reports them.
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw q4::Unix_error(errno, "poll", "");
  }
}

// One read that waits no later than `deadline`. A socket is read at once
// when bytes are there, and waited for only when none are; any other
// descriptor is waited for first.
std::size_t read_before(int fd, char* buffer, std::size_t length, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Called only for its exception: a deadline that has passed raises even when bytes are
    // waiting.
    time_left(deadline);
    // MSG_DONTWAIT applies to this call alone and leaves the descriptor's own blocking mode
    // unchanged.
    const ssize_t r = retry_eintr([&] { return ::recv(fd, buffer, length, MSG_DONTWAIT); });
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == ENOTSOCK) {
      wait_ready(fd, POLLIN, deadline);
      return read_once(fd, buffer, length);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw q4::Unix_error(errno, "read", "");
    // The loop then tries recv again instead of relying on poll, since a socket reported ready may
    // still have nothing to deliver.
    wait_ready(fd, POLLIN, deadline);
  }
}

}  // namespace

void Terminator::input(char byte) noexcept {
  // Must not be called once matched, as position would then index past the pattern. After a
  // mismatch a CR counts as a new first byte: CR LF CR CR LF CR LF goes through positions 1, 2, 3,
  // 1, 2, 3, 4. This short restart rule suits CR LF CR LF, not patterns in general.
  if (byte == pattern[position])
    ++position;
  else
    position = (byte == '\r') ? 1 : 0;
}

namespace fd_io {

std::string read_http_headers(int fd) {
  std::string head;
  head.reserve(128);
  Terminator t = Terminator::make(kHeadEnd);
  // As long as kHeadEnd, the most that remaining can ask for.
  char scratch[4];
  while (!t.matched()) {
    // The head needs at least remaining more bytes, so a read of that size cannot pass its end: 4
    // at the start, 2 after a CR LF. A match can thus complete only on the last byte of a read.
    std::size_t n = read_once(fd, scratch, t.remaining());
    if (n == 0) throw q4::End_of_file();
    for (std::size_t i = 0; i < n; ++i) {
      head.push_back(scratch[i]);
      t.input(scratch[i]);
    }
  }
  return head;
}

std::size_t find_crlf(std::string_view text, std::size_t start) {
  // Written as i + 1 < size because size - 1 would wrap around for an empty text.
  for (std::size_t i = start; i + 1 < text.size(); ++i)
    if (text[i] == '\r' && text[i + 1] == '\n') return i;
  throw q4::Not_found();
}

std::optional<std::string> read_line(Input& in) {
  // If this raises, head_text stays unset and the next call starts reading a head again.
  if (!in.head_text) in.head_text = read_http_headers(in.fd);
  const std::string& head = *in.head_text;
  if (in.head_pos >= head.size()) return std::string();
  std::size_t end;
  try {
    end = find_crlf(head, in.head_pos);
  } catch (const q4::Not_found&) {
    return std::string();
  }
  std::string line = head.substr(in.head_pos, end - in.head_pos);
  // Skips the CR LF. For a head of two lines the calls give the first line, the second, the empty
  // line that ends the head, and from then on the empty string from the check above.
  in.head_pos = end + 2;
  return line;
}

bool read_into_exactly(Input& in, char* buffer, std::size_t offset, std::size_t length) {
  // The head reader stopped exactly at the end of the head, so after it these reads begin with the
  // first body byte. On false the buffer may already be partly filled.
  while (length > 0) {
    std::size_t n = read_once(in.fd, buffer + offset, length);
    if (n == 0) return false;
    offset += n;
    length -= n;
  }
  return true;
}

std::optional<std::string> read_exactly(Input& in, std::size_t length) {
  std::string buffer(length, '\0');
  if (!read_into_exactly(in, buffer.data(), 0, length)) return std::nullopt;
  return buffer;
}

std::string read(Input& in, std::size_t length) {
  std::string buffer(length, '\0');
  buffer.resize(read_once(in.fd, buffer.data(), length));
  return buffer;
}

void write(Output out, std::string_view text) { unixext::really_write_string(out, text); }

}  // namespace fd_io

// The capacity is at least 1 because fill grows the buffer by doubling, which would leave 0 at 0.
In_channel::In_channel(int fd, std::size_t capacity)
    : fd_(fd), buf_(new char[std::max<std::size_t>(capacity, 1)]), capacity_(std::max<std::size_t>(capacity, 1)) {}

In_channel::In_channel(int fd, std::unique_ptr<char[]> buffer, std::size_t capacity)
    : fd_(fd), buf_(std::move(buffer)), capacity_(capacity) {}

std::unique_ptr<char[]> In_channel::release_buffer(std::size_t& capacity) noexcept {
  // May be larger than the capacity given at construction, since fill can have replaced the
  // buffer. Bytes not yet taken are given up.
  capacity = capacity_;
  pos_ = len_ = capacity_ = 0;
  return std::move(buf_);
}

bool In_channel::fill() {
  // Keeps pos_ <= len_ <= capacity_ and makes room in the cheapest way: restart when all is taken,
  // else move the unread bytes to the front, else double. With capacity 8, pos_ 5 and len_ 8,
  // three bytes move and five become free. Views from buffered() do not survive this call.
  if (pos_ == len_) pos_ = len_ = 0;
  if (len_ == capacity_ && pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == capacity_) {
    std::unique_ptr<char[]> grown(new char[capacity_ * 2]);
    std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    capacity_ *= 2;
  }
  // At least one byte is free here, so a result of 0 means end of input and not an empty request.
  // If the read raises, the unread bytes are still in place.
  const std::size_t n = deadline_ ? read_before(fd_, buf_.get() + len_, capacity_ - len_, *deadline_)
                                  : read_once(fd_, buf_.get() + len_, capacity_ - len_);
  len_ += n;
  return n > 0;
}

std::optional<std::string> In_channel::input_line() {
  std::string line;
  for (;;) {
    std::string_view b = buffered();
    std::size_t nl = b.find('\n');
    if (nl != std::string_view::npos) {
      line.append(b.substr(0, nl));
      consume(nl + 1);
      return line;
    }
    // Moves the partial line out before reading more, so a long line gathers in the string and the
    // channel's buffer does not grow.
    line.append(b);
    consume(b.size());
    if (!fill()) {
      // A last line without a newline is still returned; the call after it gives nullopt. An empty
      // line that had its newline was returned above as an empty string.
      if (line.empty()) return std::nullopt;
      return line;
    }
  }
}

std::size_t In_channel::input(char* buffer, std::size_t length) {
  // A result of 0 for a zero length says nothing about the end of input.
  if (length == 0) return 0;
  if (buffered().empty() && !fill()) return 0;
  std::string_view b = buffered().substr(0, length);
  std::copy(b.begin(), b.end(), buffer);
  consume(b.size());
  return b.size();
}

void In_channel::really_input(char* buffer, std::size_t length) {
  while (length > 0) {
    std::size_t n = input(buffer, length);
    if (n == 0) throw q4::End_of_file();
    buffer += n;
    length -= n;
  }
}

void Out_channel::flush() {
  // Taken out before writing, so that after an exception a later flush does not send again bytes
  // that were already written.
  std::string pending = std::move(pending_);
  pending_.clear();
  write_out(pending);
}

void Out_channel::flush_with(std::string_view text) {
  flush();
  write_out(text);
}

void Out_channel::write_out(std::string_view pending) {
  if (!deadline_) {
    unixext::really_write_string(fd_, pending);
    return;
  }
  std::size_t done = 0;
  while (done < pending.size()) {
    // Checked before each attempt, so a peer that accepts a few bytes at a time cannot stretch the
    // write past the deadline. An empty text skips the loop and does not raise.
    time_left(*deadline_);
    ssize_t n = ::send(fd_, pending.data() + done, pending.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      wait_ready(fd_, POLLOUT, *deadline_);
      // The result and errno of this write are judged by the same branches below as those of send.
      n = ::write(fd_, pending.data() + done, pending.size() - done);
    }
    if (n >= 0) done += static_cast<std::size_t>(n);
    else if (errno == EAGAIN || errno == EWOULDBLOCK) wait_ready(fd_, POLLOUT, *deadline_);
    else if (errno != EINTR) throw q4::Unix_error(errno, "write", "");
  }
}

namespace channel_io {

std::optional<std::string> read_line(Input& in) {
  std::optional<std::string> line = in.input_line();
  // input_line dropped only the LF, so a line ended by CR LF still has its CR. A bare CR LF gives
  // an empty string, which differs from nullopt.
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

bool read_into_exactly(Input& in, char* buffer, std::size_t offset, std::size_t length) {
  try {
    in.really_input(buffer + offset, length);
    // The caller cannot tell end of input from another failure caught here, and bytes copied
    // before it are gone from the channel.
    return true;
  } catch (const q4::Exn&) {
    return false;
  }
}

std::optional<std::string> read_exactly(Input& in, std::size_t length) {
  std::string buffer(length, '\0');
  if (!read_into_exactly(in, buffer.data(), 0, length)) return std::nullopt;
  return buffer;
}

std::string read(Input& in, std::size_t length) {
  std::string buffer(length, '\0');
  buffer.resize(in.input(buffer.data(), length));
  return buffer;
}

void write(Output& out, std::string_view text) {
  out.output(text);
  out.flush();
}

void flush(Output& out) { out.flush(); }

}  // namespace channel_io

}  // namespace q4::http_posix_io
