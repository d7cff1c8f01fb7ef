// The socket and queue servers and the helpers of detaching services.
#include "brel-idl/lib/brel_service_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/syscall.h"
#include "brel-idl/lib/brel_client.h"
#include "brel-idl/lib/brel_service.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/filenameext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stdext/lib/sarn-stdext-unix/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define Q4_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Q4_ASAN 1
#endif
#endif

namespace q4::brel_service {

namespace {

Setting<queue_listener>& listener() {
  static auto* cell = new Setting<queue_listener>{queue_listener{}};  // outlives exit
  return *cell;
}

bool transient_accept_error(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ECONNABORTED: case EINTR: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

void pause_after_failure() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Gives the memory the allocator holds free back to the system: the pages of
// every free block in every arena, and the free top of the main arena (the
// other arenas keep theirs up to the trim threshold, see
// give_back_freed_memory). The sanitizers' allocators keep theirs.
void trim_free_memory() noexcept {
#if defined(__GLIBC__) && !defined(Q4_ASAN)
  ::malloc_trim(0);
#endif
}

constexpr std::size_t kRequestBuffer = 16 * 1024;

void set_timeout(int fd, int option, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The connection threads of one socket server. Each thread takes its own
// connections: it waits in accept, serves the connection it gets to its end,
// and waits in accept again, so a connection is served from start to end by
// one thread that serves nothing else meanwhile. A thread that takes a
// connection while no other waits in accept, nor is about to (its caller
// answered, only the logging of the exchange left), starts one that does. Waiting
// threads beyond the last one end after idle_thread_timeout without a
// connection. Threads in accept and connections being served together never
// exceed max_connections: at the limit nobody accepts and new connections
// wait in the listen backlog.
struct Connection_threads {
  // Takes over `fd`, a descriptor of the listening socket of its own, which
  // stays open while any thread may still accept on it.
  Connection_threads(int fd, connection_handler h) : listening(fd), handler(std::move(h)) {}
  ~Connection_threads() { ::close(listening); }
  Connection_threads(const Connection_threads&) = delete;
  Connection_threads& operator=(const Connection_threads&) = delete;

  const int listening;
  const connection_handler handler;
  std::mutex lock;
  std::condition_variable freed;  // a thread has ended, giving back its slot
  std::int64_t open = 0;          // guarded by lock: connections being served
  std::int64_t accepting = 0;     // guarded by lock: threads in (or on their way to) accept
  std::int64_t finishing = 0;     // guarded by lock: open connections already answered
  bool stopped = false;           // guarded by lock: serve_forever has ended
  std::optional<std::chrono::steady_clock::time_point> limit_logged;  // guarded by lock
};

std::int64_t connection_limit() { return std::max<std::int64_t>(1, max_connections().get()); }

// The pool of the calling connection thread, and whether its connection has
// been counted as answered.
struct Current_connection {
  Connection_threads* pool = nullptr;
  bool answered = false;
};
thread_local Current_connection current_connection;

// The calling thread's connection has its answer: the thread is about to
// wait in accept again. Nothing outside a connection thread.
void connection_answered() noexcept {
  Current_connection& c = current_connection;
  if (c.pool == nullptr || c.answered) return;
  std::lock_guard<std::mutex> guard(c.pool->lock);
  ++c.pool->finishing;
  c.answered = true;
}

void run_connection(const connection_handler& handler, int fd) noexcept {
  try {
    pervasiveext::finally([&] { handler(fd); }, [fd] { ::close(fd); });
  } catch (...) {
    try {
      logger().debug("Connection ended by %s", current_exn_text().c_str());
    } catch (...) {
    }
  }
}

// A thread in accept ends, giving back its slot.
void leave_accept(Connection_threads& pool) {
  std::lock_guard<std::mutex> guard(pool.lock);
  --pool.accepting;
  pool.freed.notify_all();
}

// A thread in accept that waited idle_thread_timeout in vain: true (its slot
// given back) when it is to end, false when it is the last one waiting and
// stays.
bool leave_idle(Connection_threads& pool) {
  std::lock_guard<std::mutex> guard(pool.lock);
  if (pool.accepting <= 1 && !pool.stopped) return false;
  --pool.accepting;
  pool.freed.notify_all();
  return true;
}

void take_connections(const std::shared_ptr<Connection_threads>& pool, bool first) noexcept;

// Starts a thread that waits in accept; its slot is already counted in
// `accepting`. When none can be started, the failure is logged and the slot
// given back.
void start_connection_thread(const std::shared_ptr<Connection_threads>& pool) {
  try {
    std::thread(take_connections, pool, false).detach();
  } catch (const std::system_error& e) {
    leave_accept(*pool);
    logger().error("Starting a connection thread failed: %s", e.what());
  }
}

// What a thread does after accept gave it a connection (its accepting slot
// becomes an open one). A thread is started to wait in accept when none is
// left and the limit allows; reaching the limit is logged at warning level,
// at most once a minute.
void took_connection(const std::shared_ptr<Connection_threads>& pool) {
  const std::int64_t limit = connection_limit();
  bool start = false;
  std::int64_t at_limit = 0;
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    --pool->accepting;
    ++pool->open;
    if (pool->accepting > 0 || pool->finishing > 0 || pool->stopped) return;
    if (pool->open < limit) {
      ++pool->accepting;
      start = true;
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (!pool->limit_logged || now - *pool->limit_logged >= std::chrono::minutes(1)) {
        pool->limit_logged = now;
        at_limit = pool->open;
      }
    }
  }
  if (start) start_connection_thread(pool);
  if (at_limit > 0)
    logger().warn("%lld connections are open, the limit; new connections wait until one ends",
                  static_cast<long long>(at_limit));
}

// After a connection has ended: true when the thread is to wait in accept
// again (its open slot becomes an accepting one), false when it is to end
// (serve_forever has ended, or the limit was lowered meanwhile). The first
// thread waits for a slot instead of ending.
bool back_to_accept(Connection_threads& pool, bool first) {
  const std::int64_t limit = connection_limit();
  std::unique_lock<std::mutex> guard(pool.lock);
  --pool.open;
  if (std::exchange(current_connection.answered, false)) --pool.finishing;
  if (first) {
    pool.freed.wait(guard, [&] { return pool.open + pool.accepting < limit; });
  } else if (pool.stopped || pool.open + pool.accepting >= limit) {
    pool.freed.notify_all();
    return false;
  }
  ++pool.accepting;
  return true;
}

// The body of a connection thread, which holds an accepting slot on entry.
// The first thread is the one that runs serve_forever: it never ends on its
// own and raises a failing accept; the others end instead.
void serve_connections(const std::shared_ptr<Connection_threads>& pool, bool first) {
  for (;;) {
    const int fd = ::accept4(pool->listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {  // idle_thread_timeout has passed
        if (!first && leave_idle(*pool)) return;
        continue;
      }
      if (transient_accept_error(err)) {
        logger().error("Accepting a connection failed: %s; accepting again shortly", errno_name(err).c_str());
        pause_after_failure();
        continue;
      }
      leave_accept(*pool);
      if (first) throw q4::Unix_error(err, "accept", "");
      return;
    }
    took_connection(pool);
    current_connection.pool = pool.get();
    run_connection(pool->handler, fd);
    current_connection.pool = nullptr;
    if (!back_to_accept(*pool, first)) return;
  }
}

void take_connections(const std::shared_ptr<Connection_threads>& pool, bool first) noexcept {
  try {
    serve_connections(pool, first);
  } catch (...) {
    try {
      logger().error("Connection thread ended: %s", current_exn_text().c_str());
    } catch (...) {
    }
  }
}

[[noreturn]] void serve_socket(const Socket& s) {
  const int listening = check_syscall("dup", "", [&] { return ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0); });
  auto pool = std::make_shared<Connection_threads>(listening, s.handler);
  // Accept gives up with EAGAIN after the idle time.
  set_timeout(listening, SO_RCVTIMEO, std::clamp(idle_thread_timeout().get(), 0.001, 1e6));
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    ++pool->accepting;
  }
  try {
    serve_connections(pool, true);
  } catch (...) {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->stopped = true;
    pool->freed.notify_all();
    throw;
  }
  std::abort();  // serve_connections only returns by raising when first
}

[[noreturn]] void serve_queue(const Queue& q) {
  queue_listener listen = listener().get();
  if (listen) {
    rpcfn fn = q.fn;
    listen(brel_client::switch_path().get(), q.name, [fn](const std::string& payload) { return process(fn, payload); });
  } else {
    logger().error("No queue server is available for %s", q.name.c_str());
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

// A socket server at `path`: the file replaced, missing parents made.
server listen_socket(const std::string& path, connection_handler handler) {
  try {
    mkdir_rec(filenameext::dirname(path), 0755);
    unixext::Fd fd = unixext::unix_listen(path, 5, unixext::Existing::replace);
    logger().info("Listening on %s", path.c_str());
    return Socket{fd.release(), std::move(handler)};
  } catch (...) {
    logger().error("Failed to listen on Unix domain socket %s. Raw error was: %s", path.c_str(),
                   current_exn_text().c_str());
    try {
      throw;
    } catch (const q4::Unix_error& e) {
      if (e.err() != EACCES) throw;
      logger().error("Access was denied.");
      logger().error("Possible fixes include:");
      logger().error("1. Run this program as root (recommended)");
      logger().error("2. Make the permissions in the filesystem more permissive (my effective uid is %d)",
                     static_cast<int>(::geteuid()));
      logger().error("3. Adjust the sockets-path directive in %s", config_file().get().c_str());
      std::exit(1);
    }
  }
}

}  // namespace

Setting<double>& request_timeout() {
  static auto* cell = new Setting<double>(30.0);  // outlives exit
  return *cell;
}

Setting<http::Limits>& request_limits() {
  static auto* cell = new Setting<http::Limits>{http::Limits{}};  // outlives exit
  return *cell;
}

Setting<std::int64_t>& max_body_bytes_in_flight() {
  static auto* cell = new Setting<std::int64_t>(std::int64_t{24} << 20);  // outlives exit
  return *cell;
}

Setting<std::int64_t>& ordinary_body_size() {
  static auto* cell = new Setting<std::int64_t>(std::int64_t{64} << 10);  // outlives exit
  return *cell;
}

Setting<std::int64_t>& ordinary_body_reserve() {
  static auto* cell = new Setting<std::int64_t>(std::int64_t{8} << 20);  // outlives exit
  return *cell;
}

Setting<double>& body_idle_timeout() {
  static auto* cell = new Setting<double>(5.0);  // outlives exit
  return *cell;
}

Setting<std::int64_t>& request_decoding_allowance() {
  static auto* cell = new Setting<std::int64_t>(std::int64_t{1} << 20);  // outlives exit
  return *cell;
}

// The free memory an arena keeps at its top (see give_back_freed_memory).
constexpr int kArenaTrimThreshold = 4 * 1024 * 1024;

Body_budget& request_bodies() {
  // During a burst of large bodies, trimmed as each body of at least what an
  // arena keeps free at its top anyway ends while others are held or wait:
  // the burst's later bodies do not add to the memory its earlier ones left
  // free. Smaller bodies leave free what the next ones of their size take
  // again, so they never trim at once. Else a second after the last large
  // body ended: calls made one at a time sooner reuse the memory the
  // allocator holds free, and it goes back soon after they stop.
  static auto* budget = new Body_budget(trim_free_memory, std::chrono::seconds(1),
                                        kArenaTrimThreshold);  // outlives exit
  return *budget;
}

void give_back_freed_memory() noexcept {
#if defined(__GLIBC__) && !defined(Q4_ASAN)
  ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, kArenaTrimThreshold);
#endif
}

Setting<std::int64_t>& max_connections() {
  static auto* cell = new Setting<std::int64_t>(1000);  // outlives exit
  return *cell;
}

Setting<double>& idle_thread_timeout() {
  static auto* cell = new Setting<double>(60.0);  // outlives exit
  return *cell;
}

void set_queue_listener(queue_listener l) { listener().set(std::move(l)); }

server make(const std::string& path, const std::string& queue_name, std::optional<connection_handler> handler,
            rpcfn fn) {
  if (brel_client::use_switch().get()) return make_queue_server(queue_name, std::move(fn));
  if (handler) return make_socket_server(path, std::move(*handler));
  // default_raw_fn bounds its whole exchange itself: no socket option needed.
  return listen_socket(path, [fn](int fd) { default_raw_fn(fn, fd); });
}

server make_queue_server(const std::string& queue_name, rpcfn fn) { return Queue{queue_name, std::move(fn)}; }

server make_socket_server(const std::string& path, connection_handler handler) {
  return listen_socket(path, [handler = std::move(handler)](int fd) {
    set_timeout(fd, SO_SNDTIMEO, request_timeout().get());
    handler(fd);
  });
}

void serve_forever(const server& s) {
  if (const Socket* sock = std::get_if<Socket>(&s)) serve_socket(*sock);
  serve_queue(std::get<Queue>(s));
}

namespace {

// Texts a thread reuses from one exchange to the next, so that an exchange
// of ordinary size allocates none of them.
struct Exchange_texts {
  std::string log_line, answer, wire;
  // Gives back the memory of an unusually long exchange.
  void trim() {
    for (std::string* s : {&log_line, &answer, &wire})
      if (s->capacity() > kKept) std::string().swap(*s);
  }
  static constexpr std::size_t kKept = 256 * 1024;
};

// A thread's texts, busy while one of its exchanges uses them: an exchange
// nested in another (an rpc function that serves one itself) uses its own.
struct Exchange_slot {
  Exchange_texts texts;
  bool busy = false;
};

// What decoding a body of `length` bytes may build: as much a byte as the RPC
// client transports allow an answer, and the allowance.
std::int64_t decoding_budget(std::uint64_t length) {
  return xmlrpc::decoding_bytes(static_cast<std::size_t>(length), xmlrpc::kValueBytesPerByte,
                                request_decoding_allowance().get());
}

// A request's call, and its body's share of the budget, which the exchange
// holds until it ends.
struct Admitted_call {
  Body_budget::Reservation share;
  rpc::Call call;
};

std::uint64_t setting_bytes(const Setting<std::int64_t>& s) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s.get(), 0));
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Waits for the first byte of a body of `length` bytes, then takes its share,
// reads the body and decodes it within its decoding budget; the body itself
// is gone on return. nullopt, after a debug line, when no share comes before
// `deadline`. Raises End_of_file when the body is cut short and
// Unixext.Timeout when it stops arriving for body_idle_timeout, and lets the
// channel's and the decoder's exceptions through (Xmlrpc.Over_budget among
// them).
std::optional<Admitted_call> admit(http_posix_io::In_channel& in, std::uint64_t length,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::function<rpc::Call(const std::string&)>& decoder) {
  const Body_budget::Limits limits{setting_bytes(max_body_bytes_in_flight()), setting_bytes(ordinary_body_size()),
                                   setting_bytes(ordinary_body_reserve())};
  const auto bytes = static_cast<unsigned long long>(length);
  const auto most = static_cast<unsigned long long>(limits.most_for(length));
  if (length > most) {
    logger().debug("Refused a body of %llu bytes: more than the %llu bytes allowed in flight", bytes, most);
    return std::nullopt;
  }
  const http::Body_pace pace{deadline, seconds(std::clamp(body_idle_timeout().get(), 0.001, 1e6))};
  // A client that has sent no byte of its body holds nothing.
  if (length > 0 && !http::await_body(in, pace)) throw q4::End_of_file();
  std::optional<Body_budget::Reservation> share = request_bodies().reserve(length, limits, deadline);
  if (!share) {
    logger().debug("Refused a body of %llu bytes: the %llu bytes allowed in flight stayed taken", bytes, most);
    return std::nullopt;
  }
  const std::optional<std::string> body = http::read_body(in, length, pace);
  if (!body) throw q4::End_of_file();
  const xmlrpc::Value_budget values(decoding_budget(length));
  return Admitted_call{std::move(*share), decoder(*body)};
}

template <class Encode>
void serve_exchange(const std::function<rpc::Call(const std::string&)>& decoder, Encode&& encode_into,
                    const rpcfn& fn, int fd) {
  // A request of ordinary size fits the first buffer; a longer head grows it.
  // Freeing a buffer of 64 KiB or more makes the allocator consolidate its
  // free lists, on every request. The thread keeps a buffer of the first size
  // for its next connection.
  thread_local std::unique_ptr<char[]> spare;
  http_posix_io::In_channel in = spare ? http_posix_io::In_channel(fd, std::move(spare), kRequestBuffer)
                                       : http_posix_io::In_channel(fd, kRequestBuffer);
  struct keep_buffer {
    http_posix_io::In_channel& in;
    ~keep_buffer() {
      std::size_t capacity = 0;
      std::unique_ptr<char[]> b = in.release_buffer(capacity);
      if (capacity == kRequestBuffer) spare = std::move(b);
    }
  } keep{in};
  http_posix_io::Out_channel out(fd);
  const auto deadline = std::chrono::steady_clock::now() + seconds(request_timeout().get());
  in.set_deadline(deadline);
  out.set_deadline(deadline);
  auto read = http::read_request_head(in, request_limits().get());
  if (std::holds_alternative<http::End_of_input>(read)) {
    logger().debug("Failed to read HTTP request");
    return;
  }
  if (const auto* bad = std::get_if<http::Bad_request>(&read)) {
    logger().debug("Failed to read HTTP request. Got: '%s'", bad->reason.c_str());
    return;
  }
  const auto& head = std::get<http::Request_head>(read);
  if (head.method != "POST") {
    out.output_string(http::response_text(404, service_name(), ""));
    out.flush();
    return;
  }
  if (!head.content_length) {
    logger().debug("Failed to read content-length");
    return;
  }
  std::optional<Admitted_call> admitted = admit(in, *head.content_length, deadline, decoder);
  if (!admitted) return;
  rpc::Call& call = admitted->call;
  thread_local Exchange_slot slot;
  Exchange_slot own;
  Exchange_slot& used = slot.busy ? own : slot;
  used.busy = true;
  struct release {
    Exchange_slot& s;
    ~release() {
      s.busy = false;
      s.texts.trim();
    }
  } on_exit{used};
  Exchange_texts& t = used.texts;
  const debug::Logger log = logger();  // named after the service
  // The caller does not wait for the exchange's two lines: the call line is
  // held back until the rpc function logs a line of its own or the exchange
  // ends, and the response line is written once the answer is out and the
  // sending side shut down (or once encoding or sending it has failed, before
  // the failure leaves). The thread's lines keep their order either way.
  // Texts of dropped lines are not rendered.
  if (!debug::is_disabled(log.name(), debug::level::debug)) {
    t.log_line.clear();
    rpc::append_string_of_call(t.log_line, call);
    log.debug_text_held(t.log_line);
  }
  struct write_held {
    ~write_held() {
      try {
        debug::write_held_line();
      } catch (...) {
      }
    }
  } on_end;
  const rpc::Response response = fn(call);
  auto log_response = [&] {
    if (debug::is_disabled(log.name(), debug::level::debug)) return;
    t.log_line.assign("   ");
    rpc::append_string_of_response(t.log_line, response);
    log.debug_text(t.log_line);
  };
  try {
    t.answer.clear();
    encode_into(t.answer, response);
    t.wire.clear();
    http::append_response_text(t.wire, 200, log.name(), t.answer);
    out.flush_with(t.wire);
  } catch (...) {
    log_response();
    throw;
  }
  ::shutdown(fd, SHUT_WR);
  connection_answered();
  log_response();
}

}  // namespace

void http_handler(const std::function<rpc::Call(const std::string&)>& decoder,
                  const std::function<std::string(const rpc::Response&)>& encoder, const rpcfn& fn, int fd) {
  serve_exchange(decoder, [&](std::string& out, const rpc::Response& r) { out.append(encoder(r)); }, fn, fd);
}

void default_raw_fn(const rpcfn& fn, int fd) {
  serve_exchange([](const std::string& body) { return xmlrpc::call_of_string(body); },
                 [](std::string& out, const rpc::Response& r) { xmlrpc::append_string_of_response(out, r); }, fn, fd);
}

std::string process(const rpcfn& fn, const std::string& payload) {
  rpc::Call call = std::get<2>(jsonrpc::version_id_and_call_of_string(payload));
  return jsonrpc::string_of_response(fn(call));
}

void mkdir_rec(const std::string& dir, int perm) { unixext::mkdir_rec(dir, static_cast<mode_t>(perm)); }

void pidfile_write(const std::string& path) {
  const int fd =
      check_syscall("open", path, [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640); });
  pervasiveext::finally(
      [&] {
        std::string text = std::to_string(::getpid()) + "\n";
        const ssize_t n = check_syscall_once("write", path, [&] { return ::write(fd, text.data(), text.size()); });
        if (static_cast<std::size_t>(n) != text.size()) failwith("pidfile_write failed");
      },
      [fd] { ::close(fd); });
}

bool have_daemonized() { return ::getppid() == 1; }

void daemonize(const std::function<void()>& start) {
  if (!have_daemonized()) ::umask(0);
  auto fork_or_raise = [] { return check_syscall("fork", "", [] { return ::fork(); }); };
  if (fork_or_raise() > 0) std::_Exit(0);
  if (::setsid() < 0) failwith("Unix.setsid failed");
  ::signal(SIGHUP, SIG_IGN);
  if (fork_or_raise() > 0) std::_Exit(0);
  unixext::closed_standard_fds_to_null();  // so that what start opens is not replaced below
  if (start) start();
  check_syscall("chdir", "/", [] { return ::chdir("/"); });
  std::string pf = pidfile().get();
  mkdir_rec(filenameext::dirname(pf), 0755);
  pidfile_write(pf);
  unixext::standard_fds_to_null();
}

void maybe_daemonize(const std::function<void()>& start) {
  if (daemon().get()) daemonize(start);
  else if (start) start();
}

}  // namespace q4::brel_service
