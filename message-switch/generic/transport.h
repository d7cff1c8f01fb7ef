// What the message-switch client core and queue server need of the world
// around them: connections to the switch, a login token, one-shot timers and
// the pause between failing attempts. Blocking I/O: every operation of a
// connection may block the calling thread.
//
// The transport is blocking and thread-based, not one of deferred results:
// where an asynchronous client would chain deferred results, the client here
// calls and waits, and what runs in the background (the reply poll, timers)
// runs on threads of its own. So the transport has no deferred-result type
// with its bind, map, iter, first_of and is_ready, no one-shot result cell,
// and no lock whose release waits for a deferred result: a waiting call
// blocks on a condition variable, locks are std::mutex held by scope, and
// the bind on results and the sequential walk over a list are plain code
// returning at the first Error. Every operation of the client (pp_error,
// error_to_msg, connect, disconnect, rpc, list, diagnostics, trace, ack,
// destroy, shutdown) exists with the same results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "message-switch/core/connection.h"
#include "message-switch/core/deadline.h"

namespace q4::message_switch_core::make {

// One connection of a transport: the I/O of the exchange, which reports
// failures by raising Unix_error or End_of_file (the client and server take
// either for an unreadable answer), and its shutting down.
class Link : public Http_io {
 public:
  // Shuts both directions down: a read or write blocked in another thread
  // returns, later ones fail or meet the end of input. Idempotent. What the
  // link holds (its descriptor) is released when its last holder lets go.
  virtual void shut_down() noexcept = 0;
};

// Shared by the client state and the exchanges under way; lives as long as
// its last holder.
using connection = std::shared_ptr<Link>;

// A function scheduled by `Transport::run_after`. Dropping the handle does
// not cancel it.
class Timer {
 public:
  virtual ~Timer() = default;
  // The function will not run; no effect once it has run.
  virtual void cancel() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The login token and the name asked for a client's reply queue.
  virtual std::string whoami() = 0;
  // Opens a connection to the switch at `address`. Whether it waits while the
  // switch is unreachable is the transport's business; failures raise. Gives
  // nullptr when `stop` is requested before a connection is made (a
  // transport that does not wait may ignore it); a `stop` requested before
  // the call asks for one attempt that does not wait.
  virtual connection connect(const std::string& address, std::stop_token stop) = 0;
  // Closes `c` for both directions; may run while another thread is blocked
  // on `c`. The default shuts the link down.
  virtual void disconnect(Link& c) { c.shut_down(); }
  // Runs `f` once after `seconds` in a thread of the transport's choosing.
  virtual std::unique_ptr<Timer> run_after(std::int64_t seconds, std::function<void()> f) = 0;
  // The pause between attempts of a failing exchange, in seconds.
  virtual double retry_interval() { return 5.0; }
  // How long an exchange may take, in seconds, before its connection is
  // shut down as out of step; a command with a timeout of its own (Transfer,
  // Trace) gets that timeout on top. A value not above 0 (not a number
  // included) counts as default_exchange_deadline (see exchange_bound).
  virtual double exchange_deadline() { return default_exchange_deadline; }
};

}  // namespace q4::message_switch_core::make
