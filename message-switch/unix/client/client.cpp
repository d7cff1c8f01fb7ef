/*
 * Keeps the one client of the process and reports replies that nobody waits for.
 */
#include "message-switch/unix/client/client.h"

#include <cstdio>
#include <mutex>

#include "message-switch/unix/unix_transport.h"

namespace q4::message_switch_unix::protocol_unix::client {
namespace {

namespace make = message_switch_core::make;

void report_no_wakener(const protocol::message_id&, const protocol::message_id& answers,
                       const std::vector<protocol::message_id>&) {
  std::printf("no wakener for id %s,%lld\n", answers.first.c_str(), static_cast<long long>(answers.second));
  // Flushed at once, since output to a pipe or file would otherwise sit in the buffer.
  std::fflush(stdout);
}

}  // namespace

Rpc_result<std::shared_ptr<t>> connect(const std::string& path) {
  static std::mutex cell_lock;
  static std::shared_ptr<t>* cell = new std::shared_ptr<t>;  // guarded by cell_lock; lives for the process
  // Held while connecting, so simultaneous first callers share one client. A failure leaves the
  // cell empty and the next call tries again.
  std::lock_guard g(cell_lock);
  if (*cell) return *cell;
  auto c = make::client::connect(make::unix_transport::make(), path, {true, report_no_wakener});
  if (c) *cell = *c;
  return c;
}

}  // namespace q4::message_switch_unix::protocol_unix::client
