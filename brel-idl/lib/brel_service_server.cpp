// The socket and queue servers and the helpers of detaching services.
#include "brel-idl/lib/brel_service_server.h"

#include <fcntl.h>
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

#include "brel-idl/lib/brel_client.h"
#include "brel-idl/lib/brel_service.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/filenameext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stdext/lib/sarn-stdext-unix/process.h"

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

// Exactly `length` bytes of body, held in memory that grows as they arrive
// (an announced length costs nothing until the bytes come); nullopt when the
// input ends first. The channel's exceptions pass.
std::optional<std::string> read_body(http_posix_io::In_channel& in, std::uint64_t length) {
  std::string body;
  while (body.size() < length) {
    if (in.buffered().empty() && !in.fill()) return std::nullopt;
    std::string_view b = in.buffered().substr(0, static_cast<std::size_t>(length - body.size()));
    body.append(b);
    in.consume(b.size());
  }
  return body;
}

void set_send_timeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The connections of one socket server that are open, each with its thread.
struct Open_connections {
  std::mutex lock;
  std::condition_variable freed;
  std::int64_t count = 0;  // guarded by lock
};

void run_connection(const connection_handler& handler, int fd, const std::shared_ptr<Open_connections>& open) noexcept {
  try {
    pervasiveext::finally([&] { handler(fd); }, [fd] { ::close(fd); });
  } catch (...) {
    try {
      logger().debug("Connection ended by %s", current_exn_text().c_str());
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> guard(open->lock);
  --open->count;
  open->freed.notify_one();
}

// Returns once fewer than max_connections are open. Reaching the limit is
// logged at warning level, at most once a minute.
void wait_for_a_free_slot(Open_connections& open, std::optional<std::chrono::steady_clock::time_point>& last_logged) {
  std::unique_lock<std::mutex> guard(open.lock);
  const std::int64_t limit = std::max<std::int64_t>(1, max_connections().get());
  if (open.count < limit) return;
  const auto now = std::chrono::steady_clock::now();
  if (!last_logged || now - *last_logged >= std::chrono::minutes(1)) {
    last_logged = now;
    logger().warn("%lld connections are open, the limit; new connections wait until one ends",
                  static_cast<long long>(open.count));
  }
  open.freed.wait(guard, [&] { return open.count < limit; });
}

[[noreturn]] void serve_socket(const Socket& s) {
  auto open = std::make_shared<Open_connections>();
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  for (;;) {
    wait_for_a_free_slot(*open, last_logged);
    int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!transient_accept_error(err)) throw q4::Unix_error(err, "accept", "");
      logger().error("Accepting a connection failed: %s; accepting again shortly", errno_name(err).c_str());
      pause_after_failure();
      continue;
    }
    set_send_timeout(fd, request_timeout().get());
    {
      std::lock_guard<std::mutex> guard(open->lock);
      ++open->count;
    }
    try {
      std::thread(run_connection, s.handler, fd, open).detach();
    } catch (const std::system_error& e) {
      ::close(fd);
      {
        std::lock_guard<std::mutex> guard(open->lock);
        --open->count;
      }
      logger().error("Starting a connection thread failed: %s", e.what());
      pause_after_failure();
    }
  }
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

}  // namespace

Setting<double>& request_timeout() {
  static auto* cell = new Setting<double>(30.0);  // outlives exit
  return *cell;
}

Setting<http::Limits>& request_limits() {
  static auto* cell = new Setting<http::Limits>{http::Limits{}};  // outlives exit
  return *cell;
}

Setting<std::int64_t>& max_connections() {
  static auto* cell = new Setting<std::int64_t>(1000);  // outlives exit
  return *cell;
}

void set_queue_listener(queue_listener l) { listener().set(std::move(l)); }

server make(const std::string& path, const std::string& queue_name, std::optional<connection_handler> handler,
            rpcfn fn) {
  if (brel_client::use_switch().get()) return make_queue_server(queue_name, std::move(fn));
  if (!handler) handler = [fn](int fd) { default_raw_fn(fn, fd); };
  return make_socket_server(path, std::move(*handler));
}

server make_queue_server(const std::string& queue_name, rpcfn fn) { return Queue{queue_name, std::move(fn)}; }

server make_socket_server(const std::string& path, connection_handler handler) {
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

void serve_forever(const server& s) {
  if (const Socket* sock = std::get_if<Socket>(&s)) serve_socket(*sock);
  serve_queue(std::get<Queue>(s));
}

void http_handler(const std::function<rpc::Call(const std::string&)>& decoder,
                  const std::function<std::string(const rpc::Response&)>& encoder, const rpcfn& fn, int fd) {
  http_posix_io::In_channel in(fd);
  http_posix_io::Out_channel out(fd);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(request_timeout().get()));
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
    http_posix_io::channel_io::write(out, http::response_text(404, service_name(), ""));
    return;
  }
  if (!head.content_length) {
    logger().debug("Failed to read content-length");
    return;
  }
  std::optional<std::string> body = read_body(in, *head.content_length);
  if (!body) throw q4::End_of_file();
  rpc::Call call = decoder(*body);
  logger().debug("%s", rpc::string_of_call(call).c_str());
  rpc::Response response = fn(call);
  logger().debug("   %s", rpc::string_of_response(response).c_str());
  http_posix_io::channel_io::write(out, http::response_text(200, service_name(), encoder(response)));
}

void default_raw_fn(const rpcfn& fn, int fd) {
  http_handler([](const std::string& body) { return xmlrpc::call_of_string(body); },
               [](const rpc::Response& r) { return xmlrpc::string_of_response(r); }, fn, fd);
}

std::string process(const rpcfn& fn, const std::string& payload) {
  rpc::Call call = std::get<2>(jsonrpc::version_id_and_call_of_string(payload));
  return jsonrpc::string_of_response(fn(call));
}

void mkdir_rec(const std::string& dir, int perm) { unixext::mkdir_rec(dir, static_cast<mode_t>(perm)); }

void pidfile_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) throw q4::Unix_error(errno, "open", path);
  pervasiveext::finally(
      [&] {
        std::string text = std::to_string(::getpid()) + "\n";
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) throw q4::Unix_error(errno, "write", path);
        if (static_cast<std::size_t>(n) != text.size()) failwith("pidfile_write failed");
      },
      [fd] { ::close(fd); });
}

bool have_daemonized() { return ::getppid() == 1; }

void daemonize(const std::function<void()>& start) {
  if (!have_daemonized()) ::umask(0);
  pid_t pid = ::fork();
  if (pid < 0) throw q4::Unix_error(errno, "fork", "");
  if (pid > 0) std::_Exit(0);
  if (::setsid() < 0) failwith("Unix.setsid failed");
  ::signal(SIGHUP, SIG_IGN);
  pid = ::fork();
  if (pid < 0) throw q4::Unix_error(errno, "fork", "");
  if (pid > 0) std::_Exit(0);
  if (start) start();
  if (::chdir("/") != 0) throw q4::Unix_error(errno, "chdir", "/");
  std::string pf = pidfile().get();
  mkdir_rec(filenameext::dirname(pf), 0755);
  pidfile_write(pf);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw q4::Unix_error(errno, "open", "/dev/null");
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
}

void maybe_daemonize(const std::function<void()>& start) {
  if (daemon().get()) daemonize(start);
  else if (start) start();
}

}  // namespace q4::brel_service
