/*
 * Backs the generic transport with the thread-based library: connections, name and retry interval
 * come straight from it, while timers go to the process-wide scheduler, whose handle travels to
 * the caller and back inside a std::any.
 */
#include "message-switch/generic/unix_transport.h"

#include <sys/socket.h>

#include <mutex>

#include "message-switch/unix/protocol_unix.h"
#include "message-switch/unix/scheduler/scheduler.h"

namespace q4::message_switch_core::make::unix_transport {
namespace {

namespace pu = message_switch_unix::protocol_unix;
namespace sched = message_switch_unix::protocol_unix_scheduler;

class Unix_transport final : public Transport {
 public:
  std::string whoami() override { return pu::whoami(); }
  connection connect(const std::string& address) override { return pu::connect(address); }
  void disconnect(Http_io& c) override {
    // Shut down but not closed: the descriptor stays with its holders, so its number cannot be
    // reused under a thread still blocked on it.
    if (auto* u = dynamic_cast<pu::Connection*>(&c)) ::shutdown(u->fd(), SHUT_RDWR);
  }
  std::any run_after(std::int64_t seconds, std::function<void()> f) override {
    // When start throws, call_once leaves the flag unset, so the next timer tries again.
    static std::once_flag started;
    std::call_once(started, [] { sched::start(); });
    return sched::one_shot(sched::Delta{seconds}, "message-switch rpc timeout", std::move(f));
  }
  void cancel(const std::any& handle) override {
    if (const auto* h = std::any_cast<sched::handle>(&handle)) sched::cancel(*h);
  }
  double retry_interval() override { return pu::retry_interval(); }
};

}  // namespace

std::shared_ptr<Transport> make() { return std::make_shared<Unix_transport>(); }

}  // namespace q4::message_switch_core::make::unix_transport
