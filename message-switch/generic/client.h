// The request/reply client of the message switch over a transport: one per
// `connect`. It logs in on a request and an event connection, obtains a
// transient reply queue named by the token, and keeps one poll on that queue
// in its own thread; callers post requests to any queue and wait for the
// matching reply.
//
// Threads and locks: the poll thread runs from `connect` to the end of the
// process, or until the switch refuses a reconnection with an error status (a
// reconnection cut short by a vanishing switch is tried again after the
// retry interval). The request lock serialises
// every exchange on the request connection (administrative commands
// included), the handling of each received reply with its acknowledgement,
// and reconnection. Reconnection closes the connections it replaces and asks
// for the reply queue again. Exceptions of the transport's `connect` and of
// answer decoders pass through the operation that met them; in the poll they
// end it (logged).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/errors.h"
#include "message-switch/generic/transport.h"

namespace q4::message_switch_core::make::client {

using message_switch_core::error_to_msg;
using message_switch_core::pp_error;

class t;

// Logs in twice (request, then event connection), creates the reply queue and
// starts the poll. The first error answer of the switch is the result.
Rpc_result<std::shared_ptr<t>> connect(std::shared_ptr<Transport> transport, const std::string& address);

// Closes the request connection, then the event connection. The poll goes on:
// its exchange fails and it reconnects.
void disconnect(t& c);

// Posts `body` on `queue` (created when missing) and waits for the reply's
// payload. Queue_deleted at once when the switch no longer has the queue.
// Other failures are retried after the transport's retry interval; with a
// timeout of n seconds the call answers Timeout when the transport's timer
// fires, also while retrying or waiting for the request lock. The waiter is
// removed on every outcome, so a late reply is reported as having no wakener.
Rpc_result<std::string> rpc(t& c, const std::string& queue, std::optional<std::int64_t> timeout,
                            const std::string& body);

Rpc_result<protocol::queue_list> list(t& c, const std::string& prefix,
                                      protocol::in::mode filter = protocol::in::mode::All);
Rpc_result<protocol::diagnostics::t> diagnostics(t& c);
Rpc_result<protocol::out::trace> trace(t& c, std::int64_t from = 0, double timeout = 0.0);
Rpc_result<Unit> ack(t& c, const protocol::message_id& id);
Rpc_result<Unit> destroy(t& c, const std::string& queue);
Rpc_result<Unit> shutdown(t& c);

}  // namespace q4::message_switch_core::make::client
