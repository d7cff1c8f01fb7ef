// A counting transport and a switch that reports every queue as deleted.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/numbers.h"
#include "message-switch/lwt/unix_transport.h"
#include "message-switch/unix/test/harness.h"

namespace q4::test {

namespace mk = message_switch_core::make;

// The Unix transport, with an optional token, that keeps track of the
// connections it opened.
class Counting final : public mk::Transport {
 public:
  explicit Counting(std::string token = "") : token_(std::move(token)) {}
  std::string whoami() override { return token_.empty() ? inner_->whoami() : token_; }
  mk::connection connect(const std::string& address) override {
    // Connects before taking the lock, since the call may wait for the socket and would otherwise
    // hold up disconnect and the counters.
    auto c = inner_->connect(address);
    std::lock_guard g(m_);
    opened_.push_back(c);
    return c;
  }
  void disconnect(message_switch_core::Http_io& c) override {
    {
      std::lock_guard g(m_);
      // Searched first, so a connection disconnected twice counts once.
      if (std::find(disconnected_.begin(), disconnected_.end(), &c) == disconnected_.end()) disconnected_.push_back(&c);
    }
    inner_->disconnect(c);
  }
  std::any run_after(std::int64_t s, std::function<void()> f) override { return inner_->run_after(s, std::move(f)); }
  void cancel(const std::any& h) override { inner_->cancel(h); }
  double retry_interval() override { return inner_->retry_interval(); }

  std::size_t opened() {
    std::lock_guard g(m_);
    return opened_.size();
  }
  // Distinct connections given to `disconnect`.
  std::size_t disconnected() {
    std::lock_guard g(m_);
    return disconnected_.size();
  }
  // Connections still held by someone.
  std::size_t live() {
    std::lock_guard g(m_);
    std::size_t n = 0;
    for (const auto& w : opened_) n += w.expired() ? 0 : 1;
    return n;
  }

 private:
  std::shared_ptr<mk::Transport> inner_ = mk::unix_transport::make();
  std::string token_;
  std::mutex m_;
  // Weak, so that the record keeps no connection alive; live() counts the entries that have not
  // expired.
  std::vector<std::weak_ptr<message_switch_core::Http_io>> opened_;
  // Addresses kept for comparison only, never dereferenced, as the connection may be gone by then.
  std::vector<const message_switch_core::Http_io*> disconnected_;
};

// Accepts everything; a Send is answered with no identifier.
inline void fake_switch(int lfd) {
  // Each connection gets a detached thread that answers its requests in turn, so one waiting in a
  // transfer does not delay the others. The loop ends at the first failing accept.
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::thread([fd] {
      auto conn = std::make_shared<pu::Connection>(fd);
      for (;;) {
        auto line = conn->read_line();
        if (!line) return;
        // Reset for each request: one without the header, or with an unreadable number, has no
        // body to read.
        std::int64_t length = 0;
        for (auto h = conn->read_line(); h && !h->empty(); h = conn->read_line()) {
          // The prefix, matched in lower case only, is 16 characters long, so "content-length: 42"
          // leaves "42".
          if (h->rfind("content-length: ", 0) == 0) length = parse_int64(h->substr(16)).value_or(0);
        }
        // The body is read though its content is ignored; left in the stream, it would be taken
        // for the next request line.
        if (length > 0) conn->read_exactly(static_cast<std::size_t>(length));
        std::string body = "reply-queue";
        if (line->find(" /request/") != std::string::npos)
          body = jsonrpc::to_string(proto::rpc_of_message_id_opt(std::nullopt));
        // An empty transfer comes after 100 ms, which holds a client polling in a loop to about
        // ten answers a second per connection.
        if (line->find(" /transfer") != std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          body = jsonrpc::to_string(proto::out::rpc_of_transfer({{}, "0"}));
        }
        // A client that has gone makes the write throw. That ends this connection's thread only;
        // an exception leaving the thread would terminate the process.
        try {
          conn->write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        } catch (...) {
          return;
        }
      }
    }).detach();
  }
}

// Binds a listening socket at path and serves it with fake_switch.
inline void start_fake_switch(const std::string& path) {
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte less than the array, which was zeroed above, so the path stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // Already listening when the function returns, so a client may connect before the accepting
  // thread first runs.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0)
    throw Unix_error(errno, "bind", path);
  std::thread(fake_switch, lfd).detach();
}

inline double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace q4::test
