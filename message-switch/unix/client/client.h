// The request/reply client of the message switch over blocking Unix sockets:
// one per process. A call posts a request on a service's queue and waits for
// the response on the client's own transient reply queue, which one event
// thread long-polls.
//
// It is the client core of message-switch/generic over the Unix transport,
// with two differences of its own: its event thread never ends (a refused
// reconnection, a connect that raises and an unreadable Transfer answer are
// logged and tried again after the retry interval, 5 s unless changed), and a
// reply no caller waits for is reported as "no wakener for id <queue>,<n>"
// with the identifier it answers (and acknowledged). Threads, locks and the contracts of the
// operations are the core's (message-switch/generic/client.h); the timer
// scheduler's thread runs from the first call with a timeout.
#pragma once

#include <memory>
#include <string>

#include "message-switch/generic/client.h"

namespace q4::message_switch_unix::protocol_unix::client {

using message_switch_core::Message_switch;
using message_switch_core::Rpc_result;
namespace protocol = message_switch_core::protocol;
using message_switch_core::error_to_msg;
using message_switch_core::pp_error;

using t = message_switch_core::make::client::t;

// The process's client: made by the first successful call (logins on two
// connections, a transient reply queue named by the token, the event thread)
// and returned by every later call whatever the path. Blocks while the switch
// socket is missing or refuses; an error answer of the switch is returned.
Rpc_result<std::shared_ptr<t>> connect(const std::string& path);

using message_switch_core::make::client::ack;
using message_switch_core::make::client::destroy;
using message_switch_core::make::client::diagnostics;
using message_switch_core::make::client::disconnect;
using message_switch_core::make::client::list;
using message_switch_core::make::client::rpc;
using message_switch_core::make::client::shutdown;
using message_switch_core::make::client::trace;

}  // namespace q4::message_switch_unix::protocol_unix::client
