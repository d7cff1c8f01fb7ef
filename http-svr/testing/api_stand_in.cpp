/*
 * Runs a small HTTP server for tests on a Unix socket and a loopback TCP port, which records the
 * requests it reads and answers XML-RPC calls as the test has chosen. Each listener has an
 * accepting thread, and each connection gets a thread that reads, records and answers requests
 * until the mode, an error or the client ends it. The settings, the recorded requests, the
 * connections and the counters share one mutex, and one condition variable announces changes to
 * the waiting calls. The destructor shuts the sockets down to wake blocked threads and then joins
 * them.
 */
#include "http-svr/testing/api_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/exn.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/syscall.h"
#include "http-svr/http_header_reader.h"
#include "http-svr/http_message.h"
#include "http-svr/xmlrpc_tree.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "uuid/lib/uuidv4.h"

namespace q4::api_stand_in {
namespace {

// Tested before each further read, so the buffer can exceed it by up to one chunk of 16384 bytes
// before the request is refused.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::int64_t kMaxBody = 64 << 20;
constexpr std::string_view kProbe = "system.isAlive:";

unixext::Fd tcp_listener(int* port) {
  unixext::Fd s(check_syscall("socket", "", [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  const int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zeroing the address leaves the port at 0, which lets the kernel pick a free one; getsockname
  // below finds out which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  check_syscall("bind", "", [&] { return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a); });
  check_syscall("listen", "", [&] { return ::listen(s.get(), 128); });
  check_syscall("getsockname", "", [&] { return ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len); });
  *port = ntohs(a.sin_port);
  return s;
}

// Appends what one read delivers. False means end of file, with buf unchanged.
bool read_more(int fd, std::string& buf) {
  char chunk[16384];
  const std::size_t n = unixext::read_once(fd, chunk, sizeof chunk);
  buf.append(chunk, n);
  return n > 0;
}

// Waits until fd is readable or ends (or the server shuts it down).
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  retry_eintr([&] { return ::poll(&p, 1, -1); });
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  // A blank string has to leave here, because substr would throw on npos.
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
}

// `call` stays empty when the body is not an XML-RPC call. The request is still recorded, and
// serve answers it with 400.
struct Incoming {
  Request request;
  std::optional<rpc::Call> call;
};

// The next request of the connection; nullopt at end of file or for a
// request the server cannot read. `buf` keeps the bytes read beyond it.
std::optional<Incoming> read_request(int fd, std::string& buf) {
  std::size_t end;
  // The search starts from the beginning after each read, so a blank line split between two reads
  // is still found.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !read_more(fd, buf)) return std::nullopt;
  }
  // A framed request has a header of fixed length before its request line. The test against `end`
  // keeps `at` within the head.
  std::size_t at = buf.starts_with("FRAME ") && end >= http::kFrameHeaderLength ? http::kFrameHeaderLength : 0;
  Incoming in;
  std::int64_t length = 0;
  // The last header line ends at `end` itself, so the search for a line end succeeds as long as at
  // < end.
  for (bool first = true; at < end; first = false) {
    std::size_t eol = buf.find("\r\n", at);
    const std::string_view line(buf.data() + at, eol - at);
    at = eol + 2;
    if (first) {
      in.request.request_line = std::string(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits the line: "Host: a:80" becomes "host" and "a:80". Names are
    // recorded in lower case.
    std::string name = lowercase_ascii(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      // The range is checked before the length becomes unsigned below. Without this header the
      // length stays 0 and the body is empty.
      const auto n = parse_int64(value);
      if (!n || *n < 0 || *n > kMaxBody) return std::nullopt;
      length = *n;
    }
    in.request.headers.emplace_back(std::move(name), std::move(value));
  }
  const std::size_t body_at = end + 4, size = static_cast<std::size_t>(length);
  while (buf.size() < body_at + size) {
    if (!read_more(fd, buf)) return std::nullopt;
  }
  in.request.body = buf.substr(body_at, size);
  // What remains is the start of the next request if the client sent several at once.
  buf.erase(0, body_at + size);
  try {
    in.call = xmlrpc::call_of_string(in.request.body);
    in.request.method = in.call->name;
  } catch (const Exn&) {
  }
  return in;
}

void send_status(int fd, const char* code, const char* message) {
  unixext::really_write_string(
      fd, http::response::to_wire_string(http::response::make(code, message, {.length = 0, .headers = {{"connection", "close"}}})));
}

std::string method_unknown(const std::string& method) {
  return xmlrpc::string_of_response(
      {false, rpc::Value::Enum({rpc::Value::String("MESSAGE_METHOD_UNKNOWN"), rpc::Value::String(method)})});
}

}  // namespace

// Both listeners are open before a thread starts, so a failure to open one throws with no thread
// left to join.
Server::Server(std::string unix_path) : unix_path_(std::move(unix_path)) {
  unix_listener_ = unixext::unix_listen(unix_path_, 128);
  tcp_listener_ = tcp_listener(&tcp_port_);
  unix_thread_ = std::thread([this] { accept_loop(unix_listener_.get(), false); });
  tcp_thread_ = std::thread([this] { accept_loop(tcp_listener_.get(), true); });
  // Both threads have begun before the server is used: a thread that began
  // only later, while a test leaves no descriptor free, would fail the
  // sanitizers' first check of its type (made through a pipe).
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait(g, [this] { return accepting_ == 2; });
}

Server::~Server() {
  {
    // The lock must be released before the joins, since the threads need it to finish.
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    // Shutdown wakes a blocked thread but leaves the descriptor open, so its number cannot be
    // reused while that thread still holds it.
    for (auto& c : connections_)
      if (c.fd) ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  ::shutdown(unix_listener_.get(), SHUT_RDWR);
  ::shutdown(tcp_listener_.get(), SHUT_RDWR);
  // The accepting threads go first; only then can the connection list be walked without the lock.
  unix_thread_.join();
  tcp_thread_.join();
  // Nothing adds connections any more.
  for (auto& c : connections_) c.thread.join();
  ::unlink(unix_path_.c_str());
}

void Server::set_mode(Mode m) {
  std::lock_guard<std::mutex> g(lock_);
  mode_ = m;
}

void Server::set_probe_answer(Probe_answer p) {
  std::lock_guard<std::mutex> g(lock_);
  probe_ = p;
}

void Server::set_answer(std::string method, std::string response) {
  std::lock_guard<std::mutex> g(lock_);
  // Inserted at the front because body_for takes the first match: after setting "m" to A and then
  // to B, the answer is B.
  answers_.insert(answers_.begin(), {std::move(method), std::move(response)});
}

void Server::clear_answers() {
  std::lock_guard<std::mutex> g(lock_);
  answers_.clear();
}

std::vector<Request> Server::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

std::size_t Server::connections() {
  std::lock_guard<std::mutex> g(lock_);
  return accepted_;
}

// The count covers closed connections too and never falls, so this returns at once if n was
// reached earlier.
void Server::wait_accepted(std::size_t n) {
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait(g, [&] { return accepted_ >= n; });
}

// Also returns at once when nothing has connected yet, so a test that expects a connection should
// call wait_accepted first.
void Server::wait_idle() {
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait(g, [this] { return open_ == 0; });
}

void Server::accept_loop(int listener, bool tcp) {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++accepting_;
    changed_.notify_all();
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error ends the loop, which is how shutting down the listener stops this thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the new thread is stored in c.thread. serve needs the same lock to set `done`, so
    // a finished connection always has a thread to join.
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = connections_.erase(it);
    }
    // The thread keeps a reference to this element, so the container must not move elements when
    // others are added or erased.
    Connection& c = connections_.emplace_back();
    c.fd.reset(fd);
    ++accepted_;
    ++open_;
    changed_.notify_all();
    c.thread = std::thread([this, &c, tcp] { serve(c, tcp); });
  }
}

void Server::serve(Connection& c, bool tcp) {
  const int fd = c.fd.get();
  try {
    std::string buf;
    for (;;) {
      // Bytes left from the previous read may already be a whole request, and waiting for more
      // could then block forever. The mode is read after the wait, so a change also reaches
      // connections that are already open.
      if (buf.empty()) wait_readable(fd);
      Mode mode;
      {
        std::lock_guard<std::mutex> g(lock_);
        mode = mode_;
      }
      if (mode == Mode::reset) {
        if (tcp) {
          // Lingering for zero seconds makes close send a TCP reset instead of an orderly end.
          const linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        break;  // closed with the request unread: the client sees a reset
      }
      std::optional<Incoming> in = read_request(fd, buf);
      if (!in) break;
      {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before the answer goes out, so a client that has its reply can count on finding
        // the request in requests().
        requests_.push_back(in->request);
      }
      if (!in->call) {
        send_status(fd, "400", "Bad Request");
        break;
      }
      if (!answer(fd, *in->call, mode)) break;
    }
  } catch (...) {
    // The client went away mid-exchange.
  }
  // The descriptor is closed under the lock, so the destructor cannot shut down a number that has
  // been reused.
  std::lock_guard<std::mutex> g(lock_);
  c.fd.reset();
  c.done = true;
  --open_;
  changed_.notify_all();
}

// Returns whether the connection stays open for another request.
bool Server::answer(int fd, const rpc::Call& call, Mode mode) {
  switch (mode) {
    case Mode::unauthorised: send_status(fd, "401", "Unauthorized"); return false;
    case Mode::forbidden: send_status(fd, "403", "Forbidden"); return false;
    case Mode::server_error: send_status(fd, "500", "Internal Server Error"); return false;
    case Mode::not_found: send_status(fd, "404", "Not Found"); return false;
    case Mode::never_answer: {
      std::string ignored;
      while (read_more(fd, ignored)) ignored.clear();
      return false;
    }
    case Mode::reset: return false;
    case Mode::answer:
    case Mode::framed:
    case Mode::no_content_length: break;
  }
  std::string body = body_for(call);
  const http::pairs headers = {{"content-type", "text/xml"}};
  // With no length given, the end of the stream marks the end of the body, so the sending side
  // must be closed.
  if (mode == Mode::no_content_length) {
    unixext::really_write_string(
        fd, http::response::to_wire_string(http::response::make("200", "OK", {.headers = headers})) + body);
    ::shutdown(fd, SHUT_WR);
    return false;
  }
  unixext::really_write_string(fd, http::response::to_wire_string(http::response::make(
                                       "200", "OK", {.frame = mode == Mode::framed, .headers = headers, .body = std::move(body)})));
  return true;
}

std::string Server::body_for(const rpc::Call& call) {
  Probe_answer probe;
  {
    std::lock_guard<std::mutex> g(lock_);
    probe = probe_;
    // Answers set by a test do not apply to probes, which follow the probe setting alone.
    if (!call.name.starts_with(kProbe)) {
      for (const auto& [method, response] : answers_)
        if (method == call.name) return response;
    }
  }
  if (!call.name.starts_with(kProbe))
    return xmlrpc::string_of_response({true, rpc::Value::Enum(call.params)});
  const std::string uuid = call.name.substr(kProbe.size());
  switch (probe) {
    case Probe_answer::method_unknown: return method_unknown(call.name);
    // The answer names a newly made uuid, so it does not match the one just asked about.
    case Probe_answer::stale: return method_unknown(std::string(kProbe) + uuidv4::make());
    case Probe_answer::padded: {
      std::string answer = method_unknown(call.name);
      // Puts 65536 spaces before the params, so the uuid comes after the first 64 KiB of the body.
      return answer.insert(answer.find("<params>"), std::size_t{64} << 10, ' ');
    }
    case Probe_answer::bare_text: return xmlrpc::string_of_response({true, rpc::Value::String(uuid)});
    case Probe_answer::string_element: break;
  }
  // Built by hand because to::string would write bare text, without the string element wanted
  // here.
  const xml::Xml value(xml::Element{"value", {}, {xml::Xml(xml::Element{"string", {}, {xml::Xml(xml::PCData{uuid})}})}});
  return xml::to_string(xmlrpc_tree::to::methodResponse(xmlrpc_tree::Success{{value}}));
}

}  // namespace q4::api_stand_in
