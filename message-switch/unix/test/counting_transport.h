// A transport that counts the connections it opens and closes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "message-switch/testing/switch.h"
#include "message-switch/unix/unix_transport.h"

namespace q4::test {

namespace mk = message_switch_core::make;

// The Unix transport, with an optional token, that keeps track of the
// connections it opened.
class Counting final : public mk::Transport {
 public:
  explicit Counting(std::string token = "") : token_(std::move(token)) {}
  std::string whoami() override { return token_.empty() ? inner_->whoami() : token_; }
  mk::connection connect(const std::string& address, std::stop_token stop) override {
    ++attempts_;
    auto c = inner_->connect(address, std::move(stop));
    if (!c) return c;
    std::lock_guard g(m_);
    opened_.push_back(c);
    return c;
  }
  void disconnect(mk::Link& c) override {
    {
      std::lock_guard g(m_);
      if (std::find(disconnected_.begin(), disconnected_.end(), &c) == disconnected_.end()) disconnected_.push_back(&c);
    }
    inner_->disconnect(c);
  }
  std::unique_ptr<mk::Timer> run_after(std::int64_t s, std::function<void()> f) override {
    return inner_->run_after(s, std::move(f));
  }
  double retry_interval() override { return inner_->retry_interval(); }

  // Calls of `connect`, including those still waiting for the switch.
  std::size_t attempts() const { return attempts_; }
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
  std::atomic<std::size_t> attempts_{0};
  std::vector<std::weak_ptr<mk::Link>> opened_;
  std::vector<const mk::Link*> disconnected_;
};

}  // namespace q4::test
