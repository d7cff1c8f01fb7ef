// Descriptor-level helpers of Unixext: stream connections, exact reads and
// writes, deadline-bounded and chunked transfers.
//
// System-call failures raise q4::Unix_error(err, call, arg). Sockets are
// created close-on-exec and written with MSG_NOSIGNAL, so a closed peer gives
// EPIPE instead of a signal. Waiting uses poll, so any descriptor number works.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::unixext {

// The deadline passed with the transfer incomplete: Unixext.Timeout.
class Timeout : public Exn {
 public:
  Timeout() : Exn("Unixext.Timeout") {}
};

// A failed select of the descriptor-set API, with the bare error number:
// Unixext.Unix_error(4).
class Unix_error : public Exn {
 public:
  explicit Unix_error(int err) : Exn("Unixext.Unix_error", {ExnArg::integer(err)}), err_(err) {}
  int err() const noexcept { return err_; }

 private:
  int err_;
};

// Declared for callers; nothing here raises it: Unixext.Host_not_found.
class Host_not_found : public Exn {
 public:
  Host_not_found() : Exn("Unixext.Host_not_found") {}
};

// ---- Connections and addresses ----

// A TCP stream socket connected to the first address that host:port resolves
// to. Unresolvable: Failure("Couldn't resolve hostname: <host>"). A failed
// connect closes the socket and raises q4::Unix_error(err, "connect", ""),
// its backtrace recorded first. The caller owns the descriptor.
int open_connection_fd(const std::string& host, int port);
// A Unix-domain stream socket connected to path; same failure rules.
int open_connection_unix_fd(const std::string& path);
// Connects fd to addr, retrying after EINTR. On failure fd is closed and
// q4::Unix_error(err, "connect", arg) raised, its backtrace recorded first.
Fd connect_or_close(Fd fd, const sockaddr* addr, socklen_t len, const std::string& arg = "");

// The one way to reach a Unix-domain socket by path. Sockets are
// close-on-exec. A path that does not fit sockaddr_un (or holds a NUL byte)
// raises q4::Unix_error(ENAMETOOLONG or EINVAL, call, path) and is never
// truncated.
// unix_connect: a stream socket connected to path; a refused connect raises
// q4::Unix_error(err, "connect", path) (EINTR retried).
Fd unix_connect(std::string_view path);
// What unix_listen and unix_datagram do with a file already at the path:
// leave it (bind then fails with EADDRINUSE) or remove it first (a failing
// unlink other than ENOENT raises q4::Unix_error(err, "unlink", path)).
enum class Existing { keep, replace };
// unix_listen: a stream socket bound to path and listening with the given
// backlog. Raises q4::Unix_error(err, "bind" or "listen", path).
Fd unix_listen(std::string_view path, int backlog, Existing existing = Existing::keep);
// unix_datagram: a datagram socket bound to path. Raises
// q4::Unix_error(err, "bind", path).
Fd unix_datagram(std::string_view path, Existing existing = Existing::keep);

// AF_INET or AF_INET6 when text is a numeric address of that family; nullopt
// otherwise (no name lookup).
std::optional<int> domain_of_addr(const std::string& text);

inline int int_of_file_descr(int fd) noexcept { return fd; }
inline int file_descr_of_int(int fd) noexcept { return fd; }

// ---- Exact reads and writes ----

// What a read does when a signal interrupts it before any byte arrived.
enum class On_eintr { retry, raise };

// Ranges [off, off + count) outside the buffer raise
// q4::Invalid_argument("Unixext.<function>").

// Reads until count bytes are stored at buf[off]; end of input first raises
// q4::End_of_file; a failing read (EINTR included, unless On_eintr::retry)
// raises q4::Unix_error.
void really_read(int fd, std::span<char> buf, std::size_t off, std::size_t count,
                 On_eintr eintr = On_eintr::raise);
std::string really_read_string(int fd, std::size_t count);
// Reads until a read gives 0 bytes, or until `limit` bytes are gathered.
std::string try_read_string(std::optional<std::size_t> limit, int fd);

// One read(2) of at most n bytes into buf: the count read, 0 at end of input.
// A failure raises q4::Unix_error(err, "read", ""); EINTR is retried, or
// raised like any other error with On_eintr::raise. A descriptor with nothing
// to read in non-blocking mode, or whose receive timeout (SO_RCVTIMEO)
// passed, raises q4::Unix_error(EAGAIN, "read", "").
std::size_t read_once(int fd, char* buf, std::size_t n, On_eintr eintr = On_eintr::retry);

// Calls f(x) again for as long as it raises q4::Unix_error with EINTR.
template <class F, class X>
decltype(auto) restart_on_EINTR(F&& f, X&& x) {
  for (;;) {
    try {
      return f(x);
    } catch (const q4::Unix_error& e) {
      if (e.err() != EINTR) throw;
    }
  }
}

// One write system call (send with MSG_NOSIGNAL on a socket); EINTR retried.
// Raises q4::Unix_error(err, "write", "").
std::size_t write_once(int fd, const char* data, std::size_t n);
// Writes the whole range in as many calls as needed; stops early (giving the
// count so far) only when the descriptor would block after some progress.
std::size_t write_looping(int fd, const char* data, std::size_t n);
// Writes every byte of text[off, off + count).
void really_write(int fd, std::string_view text, std::size_t off, std::size_t count);
void really_write_string(int fd, std::string_view text);

// Holds SIGPIPE blocked in the calling thread for its lifetime; a SIGPIPE
// raised meanwhile (and not pending before) is discarded before the mask is
// restored, so a write to a pipe without reader gives EPIPE and no signal.
class Sigpipe_held {
 public:
  Sigpipe_held() noexcept;
  ~Sigpipe_held();
  Sigpipe_held(const Sigpipe_held&) = delete;
  Sigpipe_held& operator=(const Sigpipe_held&) = delete;

 private:
  sigset_t old_;
  bool was_pending_;
};

// Writes every byte of data to fd (a pipe, socket or file) with SIGPIPE held
// as above: a closed reader raises q4::Unix_error(EPIPE, "write", "") and
// never a signal; other failures raise q4::Unix_error(err, "write", ""), EINTR
// retried. Without a deadline the descriptor keeps its mode: the call blocks
// until all is written (a non-blocking descriptor that would block raises
// q4::Unix_error(EAGAIN, "write", "")). With a deadline (seconds since the epoch) fd is
// switched to non-blocking mode (and left so; a failing switch raises
// q4::Unix_error(err, "fcntl", "")) and Timeout is raised when the deadline
// passes first; bytes already written stay written. A deadline that is not a
// number is refused before the descriptor is touched.
void write_all(int fd, std::string_view data, std::optional<double> deadline = std::nullopt);

// ---- Waiting times ----
// Every wait for a number of seconds (a double: a timeout, a deadline, a
// delay) that this library or the thread helpers hand to the system goes
// through these, under one rule: a time that is not a number is refused with
// q4::Invalid_argument("<what>: time is not a number") before anything is
// done; infinity and other very large times wait, in system waits of at most
// kLongestWait seconds each, so that no conversion to the system's integers
// overflows. Here 0 or less left is no wait; what a negative timeout means
// (no limit, for some) is each call's own.
inline constexpr double kLongestWait = 86400;

// Gives `seconds`, or refuses a NaN as above.
double wait_time(double seconds, const char* what);
// The poll(2) timeout, in milliseconds rounded up, of the next system wait of
// a wait with `left` seconds to go: 0 to kLongestWait * 1000.
int poll_timeout(double left, const char* what);
// The same as a nanosleep(2) interval: at most kLongestWait seconds.
timespec sleep_interval(double left, const char* what);
// Seconds on the monotonic clock, which measures the waits that start now.
double monotonic_time() noexcept;

// ---- Deadline-bounded and chunked transfers ----
// A deadline is an absolute time in seconds since the epoch; one that is not
// a number is refused (see Waiting times), an infinite one never passes.

// Writes data[0, count) before the deadline or raises Timeout (bytes already
// written stay written).
void time_limited_write(int fd, std::size_t count, std::string_view data, double deadline);
void time_limited_write_substring(int fd, std::size_t count, std::string_view data, double deadline);
// Reads into buf until count bytes have come or the deadline has passed, and
// gives the number read. Once the deadline has passed nothing is waited for,
// but what is already there is still taken. A readable descriptor that gives
// no bytes raises q4::End_of_file; a failing read raises q4::Unix_error(err,
// "read", ""), a failing wait q4::Unix_error(err, "select", "").
std::size_t time_limited_read_into(int fd, char* buf, std::size_t count, double deadline);
// time_limited_read_into a text of count bytes; Timeout when fewer came (those
// consumed).
std::string time_limited_read(int fd, std::size_t count, double deadline);

// Reads in blocks of at most `block` bytes, calling f(chunk, length) with a
// fresh copy of each, until end of input or until `max` bytes (max < 0: no
// limit). Gives the total read.
using Chunk_fn = std::function<void(const std::string& chunk, std::int64_t length)>;
std::int64_t read_data_in_chunks(const Chunk_fn& f, std::int64_t block, std::int64_t max, int fd);
std::int64_t read_data_in_string_chunks(const Chunk_fn& f, std::int64_t block, std::int64_t max, int fd);
inline std::int64_t read_data_in_chunks(const Chunk_fn& f, int fd) { return read_data_in_chunks(f, 1024, -1, fd); }
inline std::int64_t read_data_in_string_chunks(const Chunk_fn& f, int fd) {
  return read_data_in_string_chunks(f, 1024, -1, fd);
}

// ---- TCP socket options ----

// TCP_NODELAY := flag; raises q4::Unix_error(err, "setsockopt", "").
void set_tcp_nodelay(int fd, bool flag);
// TCP_KEEPCNT, TCP_KEEPIDLE, TCP_KEEPINTVL in this order; the first failure
// raises q4::Unix_error(err, "setsockopt(TCP_KEEP...)", ""). Does not switch
// SO_KEEPALIVE on.
void set_sock_keepalives(int fd, int count, int idle, int interval);
inline void stub_unixext_set_tcp_nodelay(int fd, bool flag) { set_tcp_nodelay(fd, flag); }
inline void stub_unixext_set_sock_keepalives(int fd, int count, int idle, int interval) {
  set_sock_keepalives(fd, count, idle, interval);
}

// Current time of day in seconds since the epoch.
double gettimeofday() noexcept;

}  // namespace q4::unixext
