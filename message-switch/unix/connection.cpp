/*
 * Carries bytes between a Unix-domain stream socket and its callers, buffering input only. The
 * unread bytes are those of buf_ from pos_ on: fill appends what one receive gives, and the
 * readers take from there by moving pos_, so lines and counted bodies can be read in turn without
 * losing bytes that arrived together. Output goes straight to the socket. The free functions make
 * connections, retrying while the socket is absent or refusing, and supply the process-wide
 * settings and the process's own name.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/syscall.h"
#include "message-switch/unix/protocol_unix.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::message_switch_unix::protocol_unix {

namespace {
constexpr std::size_t kChunk = 65536;
}  // namespace

Setting<double>& retry_interval() {
  static auto* cell = new Setting<double>(5.0);  // read by detached threads: never destroyed
  return *cell;
}

Setting<double>& exchange_deadline() {
  static auto* cell = new Setting<double>(message_switch_core::default_exchange_deadline);  // never destroyed
  return *cell;
}

void Connection::disconnect() noexcept { ::shutdown(fd_.get(), SHUT_RDWR); }

bool Connection::fill() {
  // Drops consumed bytes only when none are unread or more than 65536 lie before pos_, so short
  // reads don't shift the buffer each time. Either way pos_ becomes 0, and offsets into buf_ held
  // across this call go stale.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[kChunk];
  ssize_t n;
  for (;;) {
    // Waits in poll, which wakes for input only: a thread asleep in recv is
    // also woken each time the peer takes in bytes this side wrote, and
    // goes back to sleep.
    pollfd p{fd_.get(), POLLIN, 0};
    check_syscall("poll", "", [&] { return ::poll(&p, 1, -1); });
    n = retry_eintr([&] { return ::recv(fd_.get(), tmp, sizeof tmp, MSG_DONTWAIT); });
    if (n >= 0) break;
    // Poll can report input that is gone by the time of the receive; that case waits again instead
    // of failing.
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw Unix_error(errno, "read");
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return n > 0;
}

std::optional<std::string> Connection::read_line() {
  try {
    std::size_t scanned = pos_;
    while (true) {
      const auto nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        // Both length refusals leave pos_ where it was, so the overlong line stays in the buffer.
        if (nl - pos_ > message_switch_core::max_head) return std::nullopt;
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > message_switch_core::max_head) return std::nullopt;
      // Kept relative to pos_ across fill. With pos_ 70000 and 10 unread bytes, fill moves them to
      // the front and the search resumes at 10, not 70010.
      scanned = buf_.size() - pos_;
      if (!fill()) {
        if (pos_ == buf_.size()) return std::nullopt;
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return line;
      }
      scanned += pos_;  // fill may have moved the unread bytes to the front
    }
  } catch (const Exn&) {
    return std::nullopt;
  }
}

bool Connection::holds_unread_input() {
  if (pos_ < buf_.size()) return true;
  char c;
  // End of input gives 0 and an empty socket or an error gives -1, so all of these count as
  // nothing unread.
  return retry_eintr([&] { return ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT); }) > 0;
}

std::string Connection::read(std::size_t n) {
  // Receives only when the buffer is empty, so buffered bytes are returned without waiting for the
  // rest of n.
  if (pos_ == buf_.size() && !fill()) return {};
  const std::size_t take = std::min(n, buf_.size() - pos_);
  std::string out = buf_.substr(pos_, take);
  pos_ += take;
  return out;
}

bool Connection::read_into_exactly(char* buf, std::size_t off, std::size_t len) {
  try {
    while (len > 0) {
      const std::string piece = read(len);
      // len is above 0 here, so an empty piece can only mean end of input; pieces already copied
      // stay in buf.
      if (piece.empty()) return false;
      piece.copy(buf + off, piece.size());
      off += piece.size();
      len -= piece.size();
    }
    return true;
  } catch (const Exn&) {
    return false;
  }
}

std::optional<std::string> Connection::read_exactly(std::size_t len) {
  std::string out(len, '\0');
  if (!read_into_exactly(out.data(), 0, len)) return std::nullopt;
  return out;
}

void Connection::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        check_syscall("write", "", [&] { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL); });
    // The socket may take only part: if 60 of 100 bytes go, the next pass sends the other 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<Connection> connect(const std::string& path) { return connect(path, std::stop_token()); }

std::shared_ptr<Connection> connect(const std::string& path, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any never;
  // One attempt at least, also when `stop` was requested before the call.
  for (bool first = true; first || !stop.stop_requested(); first = false) {
    try {
      return std::make_shared<Connection>(unixext::unix_connect(path));
    } catch (const Unix_error& e) {
      if (e.err() != ECONNREFUSED && e.err() != ENOENT) throw;
    }
    if (stop.stop_requested()) break;
    std::unique_lock l(m);
    // Nothing notifies this variable and the predicate stays false, so the wait ends only by
    // timeout or by a stop request.
    never.wait_for(l, stop, std::chrono::duration<double>(retry_interval().get()), [] { return false; });
  }
  return nullptr;
}

std::string whoami() {
  std::string_view prog = program_invocation_name;
  const auto slash = prog.rfind('/');
  if (slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  return std::string(prog) + ":" + std::to_string(::getpid());
}

}  // namespace q4::message_switch_unix::protocol_unix
