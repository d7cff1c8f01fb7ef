/*
 * Moves bytes over descriptors, opens sockets and turns times in seconds into system waits. The
 * exact-count and whole-content calls are loops over read_once and write_once, which turn failures
 * into exceptions. The time-limited calls take an absolute deadline on the gettimeofday clock and
 * alternate a bounded poll with a transfer. Sockets are held in an Fd while they are set up, so an
 * exception closes them, and the calls that give a plain int release the number at the end.
 */
#include "stdext/lib/sarn-stdext-unix/io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/defer.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"

namespace q4::unixext {
namespace {

// Subtracting, rather than adding off and count, keeps the test from overflowing: size 10, off 8,
// count 3 fails because 3 > 2.
void check_range(const char* fn, std::size_t size, std::size_t off, std::size_t count) {
  if (off > size || count > size - off) throw Invalid_argument(std::string("Unixext.") + fn);
}

sockaddr_un unix_address(std::string_view path, const char* call) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that would just fill sun_path is refused too, which leaves a zero byte from the
  // initialiser to end the string.
  if (path.size() >= sizeof(addr.sun_path)) throw q4::Unix_error(ENAMETOOLONG, call, std::string(path));
  if (path.find('\0') != std::string_view::npos) throw q4::Unix_error(EINVAL, call, std::string(path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Fd unix_socket(int type) {
  return Fd(check_syscall("socket", "", [&] { return ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0); }));
}

Fd unix_connect_as(std::string_view path, const std::string& arg) {
  const sockaddr_un addr = unix_address(path, "connect");
  return connect_or_close(unix_socket(SOCK_STREAM), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, arg);
}

Fd unix_bound(int type, std::string_view path, Existing existing) {
  const sockaddr_un addr = unix_address(path, "bind");
  // The address was checked first, so an unusable path fails before anything is unlinked.
  if (existing == Existing::replace && ::unlink(addr.sun_path) != 0 && errno != ENOENT)
    throw q4::Unix_error(errno, "unlink", std::string(path));
  Fd fd = unix_socket(type);
  check_syscall("bind", path, [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
  return fd;
}

// Waits until fd is ready for `events` or the deadline passes (or one system
// wait ends); true when ready.
bool wait_ready(int fd, short events, double deadline, double now, const char* what) {
  pollfd p{fd, events, 0};
  // poll_timeout caps the wait, so a result of 0 may mean only that one slice ended; callers loop
  // and test the clock again. An interruption also counts as not ready.
  int r = ::poll(&p, 1, poll_timeout(deadline - now, what));
  if (r < 0) {
    if (errno == EINTR) return false;
    throw q4::Unix_error(errno, "select", "");
  }
  return r > 0;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

constexpr const char* kWrite = "Unixext.time_limited_write";

// Returns once count bytes are out, even if the deadline has passed by then. Timeout is raised
// only when some are missing, and the number written is then lost. A count of 0 succeeds without a
// wait.
void time_limited_write_impl(int fd, std::size_t count, std::string_view data, double deadline) {
  wait_time(deadline, kWrite);
  if (count > data.size()) throw Invalid_argument(kWrite);
  std::size_t written = 0;
  double now = gettimeofday();
  while (written < count && now < deadline) {
    if (wait_ready(fd, POLLOUT, deadline, now, kWrite)) {
      try {
        written += write_looping(fd, data.data() + written, count - written);
      } catch (const q4::Unix_error& e) {
        // Ready does not promise that a byte is taken: write_looping then raises would-block, and
        // the loop waits again.
        if (!would_block(e.err())) throw;
      }
    }
    now = gettimeofday();
  }
  if (written != count) throw Timeout();
}

std::int64_t read_chunks(const Chunk_fn& f, std::int64_t block, std::int64_t max, int fd) {
  if (block <= 0) throw Invalid_argument("Unixext.read_data_in_chunks");
  std::string buf(static_cast<std::size_t>(block), '\0');
  std::int64_t acc = 0;
  for (;;) {
    std::int64_t remaining = max - acc;
    if (remaining == 0) return acc;
    // With block 4 and max 10 the requests are 4, 4 and 2 if each read is full. A negative max
    // never brings remaining to 0, so reading runs to end of file.
    std::int64_t want = (max < 0 || remaining > block) ? block : remaining;
    const std::size_t n = read_once(fd, buf.data(), static_cast<std::size_t>(want), On_eintr::raise);
    if (n == 0) return acc;
    f(std::string(buf.data(), n), static_cast<std::int64_t>(n));
    acc += static_cast<std::int64_t>(n);
  }
}

}  // namespace

double wait_time(double seconds, const char* what) {
  if (std::isnan(seconds)) throw Invalid_argument(std::string(what) + ": time is not a number");
  return seconds;
}

int poll_timeout(double left, const char* what) {
  if (!(wait_time(left, what) > 0)) return 0;
  // Rounding up matters: 0.2 ms left becomes 1 ms, where rounding down would give 0 and make the
  // caller spin until the deadline.
  return static_cast<int>(std::ceil(std::min(left, kLongestWait) * 1000.0));
}

timespec sleep_interval(double left, const char* what) {
  if (!(wait_time(left, what) > 0)) return {0, 0};
  const double s = std::min(left, kLongestWait);
  const double whole = std::floor(s);
  // 2.25 s gives 2 and 250000000; the upper bound keeps tv_nsec below a full second, as the system
  // calls require.
  return {static_cast<time_t>(whole), static_cast<long>(std::min((s - whole) * 1e9, 999999999.0))};
}

double monotonic_time() noexcept {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double gettimeofday() noexcept {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int open_connection_fd(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    failwith("Couldn't resolve hostname: " + host);
  }
  // The list must live until the connect below is done, which reads ai_addr from it.
  auto free_res = defer([res] { ::freeaddrinfo(res); });
  Fd fd(check_syscall("socket", "", [&] { return ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0); }));
  return connect_or_close(std::move(fd), res->ai_addr, res->ai_addrlen).release();
}

Fd connect_or_close(Fd fd, const sockaddr* addr, socklen_t len, const std::string& arg) {
  int r = ::connect(fd.get(), addr, len);
  // An interrupted connect may have gone through meanwhile (EISCONN).
  while (r != 0 && errno == EINTR) {
    r = ::connect(fd.get(), addr, len);
    if (r != 0 && errno == EISCONN) r = 0;
  }
  if (r == 0) return fd;
  try {
    // Thrown and caught here so that the hook can be given a live exception; the caller then gets
    // the same one.
    throw q4::Unix_error(errno, "connect", arg);
  } catch (...) {
    backtrace_hook::is_important(std::current_exception());
    throw;
  }
}

// Differs from unix_connect in leaving the path out of a failed connect's error and in giving a
// number the caller must close.
int open_connection_unix_fd(const std::string& path) { return unix_connect_as(path, "").release(); }

Fd unix_connect(std::string_view path) { return unix_connect_as(path, std::string(path)); }

Fd unix_listen(std::string_view path, int backlog, Existing existing) {
  Fd fd = unix_bound(SOCK_STREAM, path, existing);
  check_syscall("listen", path, [&] { return ::listen(fd.get(), backlog); });
  return fd;
}

Fd unix_datagram(std::string_view path, Existing existing) { return unix_bound(SOCK_DGRAM, path, existing); }

// Accepts numeric addresses only, with no lookup: "::1" gives AF_INET6 and a host name gives
// nullopt.
std::optional<int> domain_of_addr(const std::string& text) {
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) return AF_INET6;
  return std::nullopt;
}

void really_read(int fd, std::span<char> buf, std::size_t off, std::size_t count, On_eintr eintr) {
  check_range("really_read", buf.size(), off, count);
  while (count > 0) {
    const std::size_t n = read_once(fd, buf.data() + off, count, eintr);
    if (n == 0) throw End_of_file();
    off += n;
    count -= n;
  }
}

std::string really_read_string(int fd, std::size_t count) {
  std::string s(count, '\0');
  really_read(fd, std::span<char>(s.data(), s.size()), 0, count);
  return s;
}

std::string try_read_string(std::optional<std::size_t> limit, int fd) {
  const std::size_t chunk = limit ? *limit : 4096;
  std::string buf(chunk, '\0');
  std::string out;
  for (;;) {
    // With limit 10 and a first read of 6 this asks for 4; at the limit it is 0, which ends the
    // loop without a further read.
    std::size_t want = limit ? std::min(*limit - out.size(), chunk) : chunk;
    const std::size_t n = want == 0 ? 0 : read_once(fd, buf.data(), want, On_eintr::raise);
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

std::size_t read_once(int fd, char* buf, std::size_t n, On_eintr eintr) {
  auto call = [&] { return ::read(fd, buf, n); };
  return static_cast<std::size_t>(eintr == On_eintr::retry ? check_syscall("read", "", call)
                                                           : check_syscall_once("read", "", call));
}

std::size_t write_once(int fd, const char* data, std::size_t n) {
  return static_cast<std::size_t>(check_syscall("write", "", [&] {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. send works only on sockets,
    // so other descriptors fall back to write, where the signal can still come.
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, data, n);
    return r;
  }));
}

std::size_t write_looping(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    try {
      done += write_once(fd, data + done, n - done);
    } catch (const q4::Unix_error& e) {
      // If 6 of 10 bytes went out before the descriptor would block, the result is 6; with none
      // out the error is raised, so the result is never 0 for n > 0.
      if (done > 0 && would_block(e.err())) return done;
      throw;
    }
  }
  return done;
}

// Unlike write_looping, this raises when the descriptor would block even after some progress, and
// the caller cannot tell how much went out.
void really_write(int fd, std::string_view text, std::size_t off, std::size_t count) {
  check_range("really_write", text.size(), off, count);
  while (count > 0) {
    std::size_t n = write_once(fd, text.data() + off, count);
    off += n;
    count -= n;
  }
}

void really_write_string(int fd, std::string_view text) { really_write(fd, text, 0, text.size()); }

namespace {
sigset_t sigpipe_only() noexcept {
  sigset_t s;
  ::sigemptyset(&s);
  ::sigaddset(&s, SIGPIPE);
  return s;
}
}  // namespace

// Blocks SIGPIPE for the calling thread, then notes whether one was already pending, so that the
// destructor does not swallow a signal that came earlier. The object must be destroyed on the same
// thread, because the mask belongs to the thread.
Sigpipe_held::Sigpipe_held() noexcept {
  const sigset_t pipe_only = sigpipe_only();
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  sigset_t pending;
  ::sigpending(&pending);
  was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
}

Sigpipe_held::~Sigpipe_held() {
  const sigset_t pipe_only = sigpipe_only();
  sigset_t pending;
  ::sigpending(&pending);
  // A SIGPIPE that arrived meanwhile is consumed before the old mask returns, since unblocking
  // could deliver it. The zero timeout keeps this from waiting.
  if (!was_pending_ && ::sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{0, 0};
    (void)::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void write_all(int fd, std::string_view data, std::optional<double> deadline) {
  // Covers descriptors for which write_once falls back to write, so it must live until the last
  // write is done.
  Sigpipe_held held;
  if (!deadline) {
    really_write_string(fd, data);
    return;
  }
  wait_time(*deadline, kWrite);
  const int flags = check_syscall("fcntl", "", [&] { return ::fcntl(fd, F_GETFL); });
  // A blocking write could stall past the deadline, so the descriptor is made non-blocking, and it
  // stays so after the call.
  check_syscall("fcntl", "", [&] { return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK); });
  time_limited_write(fd, data.size(), data, *deadline);
}

void time_limited_write(int fd, std::size_t count, std::string_view data, double deadline) {
  time_limited_write_impl(fd, count, data, deadline);
}

void time_limited_write_substring(int fd, std::size_t count, std::string_view data, double deadline) {
  time_limited_write_impl(fd, count, data, deadline);
}

// A result below count means the deadline passed. Data already waiting at that point is still
// taken, as the loop gives up only when it is late and nothing is ready.
std::size_t time_limited_read_into(int fd, char* buf, std::size_t count, double deadline) {
  constexpr const char* kRead = "Unixext.time_limited_read";
  wait_time(deadline, kRead);
  std::size_t got = 0;
  double now = gettimeofday();
  while (got < count) {
    // Past the deadline the wait is a look: ready or not, at once.
    const bool late = now >= deadline;
    if (wait_ready(fd, POLLIN, deadline, now, kRead)) {
      ssize_t n = ::read(fd, buf + got, count - got);
      if (n < 0) {
        if (!would_block(errno)) throw q4::Unix_error(errno, "read", "");
        n = 0;
      }
      if (n == 0) throw End_of_file();
      got += static_cast<std::size_t>(n);
    } else if (late) {
      break;
    }
    now = gettimeofday();
  }
  return got;
}

std::string time_limited_read(int fd, std::size_t count, double deadline) {
  std::string buf(count, '\0');
  // A partial read is dropped here; callers that want to keep it use time_limited_read_into.
  if (time_limited_read_into(fd, buf.data(), count, deadline) != count) throw Timeout();
  return buf;
}

std::int64_t read_data_in_chunks(const Chunk_fn& f, std::int64_t block, std::int64_t max, int fd) {
  return read_chunks(f, block, max, fd);
}

std::int64_t read_data_in_string_chunks(const Chunk_fn& f, std::int64_t block, std::int64_t max, int fd) {
  return read_chunks(f, block, max, fd);
}

void set_tcp_nodelay(int fd, bool flag) {
  int v = flag ? 1 : 0;
  check_syscall("setsockopt", "", [&] { return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v); });
}

void set_sock_keepalives(int fd, int count, int idle, int interval) {
  struct Opt {
    int name;
    int value;
    const char* call;
  };
  const Opt opts[] = {{TCP_KEEPCNT, count, "setsockopt(TCP_KEEPCNT)"},
                      {TCP_KEEPIDLE, idle, "setsockopt(TCP_KEEPIDLE)"},
                      {TCP_KEEPINTVL, interval, "setsockopt(TCP_KEEPINTVL)"}};
  for (const auto& o : opts) {
    // The first failure raises and leaves the options before it set; the call name tells which one
    // failed.
    check_syscall(o.call, "", [&] { return ::setsockopt(fd, IPPROTO_TCP, o.name, &o.value, sizeof o.value); });
  }
}

}  // namespace q4::unixext
