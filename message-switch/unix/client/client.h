// The request/reply client of the message switch over blocking Unix sockets:
// one per process. A call posts a request on a service's queue and waits for
// the response on the client's own transient reply queue, which one event
// thread long-polls.
//
// Threads: the event thread runs from the first successful `connect` to the
// end of the process; the timer scheduler's thread runs from the first call
// with a timeout. The client lock serialises every exchange on the request
// connection, the handling of each received reply and the waiter table.
// Connections are shared pointers: a reconnection swaps them under the lock,
// and a replaced connection closes when its last user drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/connection.h"
#include "message-switch/core/errors.h"

namespace q4::message_switch_unix::protocol_unix::client {

using message_switch_core::Message_switch;
using message_switch_core::Rpc_result;
namespace protocol = message_switch_core::protocol;
using message_switch_core::error_to_msg;
using message_switch_core::pp_error;

class t;

// The process's client: made by the first successful call (logins on two
// connections, a transient reply queue named by the token, the event thread)
// and returned by every later call whatever the path. Blocks while the switch
// socket is missing or refuses; an error answer of the switch is returned.
Rpc_result<std::shared_ptr<t>> connect(const std::string& path);

// Closes both connections; the event thread reconnects on its next poll.
void disconnect(t& c);

// Posts body on queue (created when missing) and waits for the reply's
// payload. Queue_deleted at once when the switch no longer has the queue.
// Other failures are retried every retry interval (5 s), except that with a
// timeout the call answers Timeout once `timeout` whole seconds (rounded up
// to the scheduler's second) have passed, also while the switch is down. A
// waiter that timed out is removed, so a late reply is reported as having no
// wakener. A Send answer that does not decode raises.
Rpc_result<std::string> rpc(t& c, const std::string& queue, std::optional<std::int64_t> timeout,
                            const std::string& body);

Rpc_result<protocol::queue_list> list(t& c, const std::string& prefix,
                                      protocol::in::mode filter = protocol::in::mode::All);
Rpc_result<protocol::diagnostics::t> diagnostics(t& c);
Rpc_result<protocol::out::trace> trace(t& c, std::int64_t from = 0, double timeout = 0.0);
Rpc_result<Unit> ack(t& c, const protocol::message_id& id);
Rpc_result<Unit> destroy(t& c, const std::string& queue);
Rpc_result<Unit> shutdown(t& c);

}  // namespace q4::message_switch_unix::protocol_unix::client
