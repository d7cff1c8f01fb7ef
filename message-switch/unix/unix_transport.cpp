/*
 * Adapts the Unix-domain socket connections and the process's timer scheduler to the generic
 * transport interface. The transport keeps no state of its own: connect() wraps a connection in a
 * link, and run_after() wraps a scheduled call in a timer that can be cancelled. Reads, writes and
 * flushes on a link go straight to its connection, so buffering and errors are the connection's
 * own.
 */
#include "message-switch/unix/unix_transport.h"

#include "message-switch/scheduler/scheduler.h"
#include "message-switch/unix/protocol_unix.h"

namespace q4::message_switch_core::make::unix_transport {
namespace {

namespace pu = message_switch_unix::protocol_unix;
namespace sched = message_switch_unix::protocol_unix_scheduler;

class Unix_link final : public Link {
 public:
  explicit Unix_link(std::shared_ptr<pu::Connection> c) : c_(std::move(c)) {}
  std::optional<std::string> read_line() override { return c_->read_line(); }
  std::string read(std::size_t n) override { return c_->read(n); }
  void write(std::string_view data) override { c_->write(data); }
  void flush() override { c_->flush(); }
  bool holds_unread_input() override { return c_->holds_unread_input(); }
  // Leaves c_ in place, so the connection object outlives the shutdown for as long as this link is
  // held.
  void shut_down() noexcept override { c_->disconnect(); }

 private:
  std::shared_ptr<pu::Connection> c_;
};

class Unix_timer final : public Timer {
 public:
  explicit Unix_timer(sched::handle h) : h_(h) {}
  void cancel() override { sched::cancel(h_); }

 private:
  sched::handle h_;
};

class Unix_transport final : public Transport {
 public:
  std::string whoami() override { return pu::whoami(); }
  connection connect(const std::string& address, std::stop_token stop) override {
    auto c = pu::connect(address, std::move(stop));
    // Null goes on to the caller instead of a link around nothing; the link's methods use c_
    // unchecked.
    if (!c) return nullptr;
    return std::make_shared<Unix_link>(std::move(c));
  }
  std::unique_ptr<Timer> run_after(std::int64_t seconds, std::function<void()> f) override {
    // Not once per process: a child of fork starts a scheduler thread of its own.
    sched::start();
    return std::make_unique<Unix_timer>(sched::one_shot(sched::Delta{seconds}, "rpc", std::move(f)));
  }
  double retry_interval() override { return pu::retry_interval().get(); }
  double exchange_deadline() override { return pu::exchange_deadline().get(); }
};

}  // namespace

std::shared_ptr<Transport> make() { return std::make_shared<Unix_transport>(); }

}  // namespace q4::message_switch_core::make::unix_transport
