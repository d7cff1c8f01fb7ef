// What the generic message-switch client and queue server need of the world
// around them: connections to the switch, a login token, one-shot timers and
// the pause between failing attempts. Blocking I/O: every operation of a
// connection may block the calling thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "message-switch/core/connection.h"

namespace q4::message_switch_core::make {

// A connection's I/O reports failures by raising Unix_error or End_of_file;
// the client and server take either for an unreadable answer. The connection
// object itself lives as long as its last holder.
using connection = std::shared_ptr<Http_io>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The login token and the name asked for a client's reply queue.
  virtual std::string whoami() = 0;
  // Opens a connection to the switch at `address`. Whether it waits while the
  // switch is unreachable is the transport's business; failures raise.
  virtual connection connect(const std::string& address) = 0;
  // Closes `c` for both directions. Idempotent; may run while another thread
  // is blocked reading or writing `c`, whose call then fails or meets the end
  // of input. The object stays valid for its holders.
  virtual void disconnect(Http_io& c) = 0;
  // Runs `f` once after `seconds` in a thread of the transport's choosing;
  // gives a handle for `cancel`.
  virtual std::any run_after(std::int64_t seconds, std::function<void()> f) = 0;
  // `f` of that handle will not run (no effect once it has run).
  virtual void cancel(const std::any& handle) = 0;
  // The pause between attempts of a failing send or acknowledgement, in seconds.
  virtual double retry_interval() { return 5.0; }
};

}  // namespace q4::message_switch_core::make
