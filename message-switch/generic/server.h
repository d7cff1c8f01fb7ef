// A server for one persistent queue of the message switch over a transport.
// One connection carries the poll, the replies and the acknowledgements; one
// poll thread per `listen` hands every message's payload to the processing
// function (one message at a time, in order), sends its answer back when the
// message is a request, and acknowledges the message.
//
// A processing function that raises gets the exception's text as its answer.
// An exchange that leaves the stream out of step (no answer, an unreadable
// answer, a body cut short), is answered that the connection is not logged
// in or whose answer says the switch closes the connection retires the
// connection at once, shut down and never used again, and the poll
// reconnects (one connection, a login); the messages of a Transfer answered
// so are handled on the fresh one. After a failed Transfer it polls
// again from the same position; after a failed reply the handling goes on on
// the fresh connection (a reply is not sent again; a failed reply's message
// is still acknowledged). An acknowledgement is sent until it goes through
// (logged when it fails), on the fresh connection after one that retired
// the last, and given up (logged) after three refusals read whole; the
// second attempt follows at once, later ones the retry interval. An error
// answer read whole keeps the connection: a refused reply is not sent again,
// and a refused Transfer is sent again after the retry interval. A login
// refused with an error status ends the poll (logged), one cut short by a
// vanishing switch, or answered with "connection: close", is tried again
// after the retry interval. A Transfer answer that does not decode ends the
// poll.
// Every exchange is bounded by the transport's exchange deadline (a Transfer
// by its own timeout on top): past it the connection is shut down and
// retired as out of step.

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "message-switch/core/errors.h"
#include "message-switch/generic/transport.h"

namespace q4::message_switch_core::make::server {

using message_switch_core::error_to_msg;
using message_switch_core::pp_error;

// Turns a payload into the reply text. Runs in the poll thread.
using Process = std::function<std::string(const std::string&)>;

class t;

// Connects, logs in with the process id as token, creates `queue` and starts
// the poll. The first error answer is the result; exceptions of the
// transport's `connect` pass through.
Rpc_result<std::shared_ptr<t>> listen(std::shared_ptr<Transport> transport, Process process,
                                      const std::string& address, const std::string& queue);

// Asks the poll to stop and returns once it has: at once while it waits on a
// Transfer (which is abandoned) or is reconnecting (also while the transport
// waits for an absent switch), otherwise after the messages in hand. Also
// returns when the poll had already ended on its own.
void shutdown(t& s);

}  // namespace q4::message_switch_core::make::server
