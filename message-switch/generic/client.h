// The request/reply client core of the message switch over a transport: one
// per `connect`. It logs in on a request and an event connection, obtains a
// transient reply queue named by the token, and keeps one poll on that queue
// in its own thread; callers post requests to any queue and wait for the
// matching reply. The generic client is this core with the default options;
// the process's thread-based client (message-switch/unix/client) is the same
// core over the Unix transport with its own.
//
// Connections: the request connection carries the callers' commands
// (administrative ones included) and made the reply queue, which the switch
// drops, with the replies in it, when that connection ends. The event
// connection carries the poll and the acknowledgements of replies and owns
// nothing. An answer read whole, whatever its status, leaves a connection in
// step: its exchange fails (its caller gets the error) and the connection
// stays. An exchange that leaves the stream out of step (no answer, an
// unreadable answer, a body cut short), whose answer says the connection
// closes, or which is answered that the connection is not logged in retires
// that connection where the failure is seen: it is shut down and never read
// or written again. Then:
// - every call waiting for a reply fails at once with
//   Failed_to_read_response, since the switch dropped its reply queue. Such
//   a call may still have been carried out: its reply comes later to the
//   queue made again, is reported as having no wakener and is acknowledged;
// - a retired request connection is replaced: a fresh connection is logged
//   in, the old reply queue destroyed if the switch still has it, and the
//   queue made again. A call (`rpc`) whose exchange retired it does so at
//   once with one connection attempt; an administrative command returns its
//   error and leaves it to the next exchange that needs the connection (as
//   when the replacement fails), which makes the queue before anything is
//   sent that a reply could answer: a call waits for the switch (its
//   timeout, if any, ends the wait) and an administrative command makes one
//   attempt, returning Failed_to_read_response at once when the switch
//   cannot be reached; the poll's reconnection waits for the switch too.
//   Destroying before making again means that the switch may see the old
//   connection end before or after the new requests;
// - a failed poll or acknowledgement, or a poll or acknowledgement answered
//   in full with "connection: close" (a poll's messages then acknowledged
//   after the reconnection, an acknowledgement counting as done), retires
//   the event connection only, and fails no call: the reconnection logs in a fresh
//   event connection and keeps the request connection, and so the reply
//   queue and the replies in it, as long as it
//   answers an idempotent CreateTransient (an error answer read whole keeps
//   it too, and the check is tried again after the retry interval); only
//   when it falls out of step is it replaced as above. A poll or
//   acknowledgement answered with an error read whole keeps the event
//   connection and is tried again after the retry interval.
// Every exchange is bounded by the transport's exchange deadline (a
// Transfer by its own timeout on top): past it the connection is shut down
// and retired as out of step.
// So a client has at most two live connections, besides those that calls
// make while the request connection is missing, which are closed at once
// when another was put in place first. A login or reply queue creation
// answered with "connection: close" fails like a cut one: the fresh
// connection is closed and another made after the retry interval.
//
// A reply is the caller's once the Transfer answer that brings it has been
// read: a retirement of the request connection while the poll hands that
// answer's replies out fails the waiting calls only once they have been
// handed out (one before the answer was read fails them at once).
//
// Threads and locks: the poll thread runs from `connect` to the end of the
// process, or (unless `Options::poll_never_ends`) until the switch refuses a
// reconnection with an error status (a reconnection cut short by a vanishing
// switch is tried again after the retry interval). Once it has ended no reply
// can reach a call: every call under way then fails with
// `poll_ended_error()` (one inside an exchange once that exchange ends), but
// for a call whose reply came before its Send was answered, which takes it;
// every later call fails at once, posting nothing; administrative commands, which
// wait for no reply, go on. The request lock
// serialises every exchange on the request connection (administrative
// commands included) and putting a fresh one in place. Nobody holds it while
// waiting for the switch or pausing: a call connects without it, and the
// poll's reconnection takes it for its exchanges only. A call with a timeout
// waits for it no longer than its timeout, and one whose timeout has fired
// neither takes it nor posts its request. Exceptions of the transport's `connect` and of
// answer decoders pass through the operation that met them; in the poll they
// end it (logged) unless `Options::poll_never_ends`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/errors.h"
#include "message-switch/generic/transport.h"

namespace q4::message_switch_core::make::client {

using message_switch_core::error_to_msg;
using message_switch_core::pp_error;

// How a reply that no caller waits for is reported on standard output:
// `reply` is the received message's own identifier, `answers` the identifier
// it answers, `waiting` those of the calls that wait. Runs in the poll thread
// before the reply is acknowledged, while the poll hands its answer's replies
// out (calls whose request connection is retired meanwhile fail once it has
// returned), or, for a reply kept while a Send was under way, in the thread
// that posted that Send, under the request lock: it must not use the client,
// and two reports may run at once.
using No_wakener_report = std::function<void(const protocol::message_id& reply, const protocol::message_id& answers,
                                             const std::vector<protocol::message_id>& waiting)>;

struct Options {
  // False: a reconnection the switch refuses (or whose connect raises) and a
  // Transfer answer that does not decode end the poll, logged. True: they are
  // logged and, after the retry interval, tried again (an undecodable answer
  // counts as a failed Transfer); the poll ends only with the process.
  bool poll_never_ends = false;
  // Empty: "no wakener for id <queue>, <n>" of the reply's own identifier,
  // then "  have wakener id <queue>, <n>" for each waiting call.
  No_wakener_report no_wakener;
};

class t;

// Logs in twice (request, then event connection), creates the reply queue and
// starts the poll. The first error answer of the switch is the result.
Rpc_result<std::shared_ptr<t>> connect(std::shared_ptr<Transport> transport, const std::string& address,
                                       Options options = {});

// Shuts the request connection down, then the event connection. The poll goes
// on: its exchange fails and it reconnects; the request connection is
// replaced as after any failure.
void disconnect(t& c);

// What a call gets once the poll has ended: Msg "The reply poll of the
// message-switch client has ended".
Message_switch poll_ended_error();

// Posts `body` on `queue` (created when missing) and waits for the reply's
// payload. Queue_deleted at once when the switch no longer has the queue.
// Other failures are retried after the transport's retry interval, on a
// fresh request connection when the last one was retired; with a timeout of
// n seconds the call answers Timeout when the transport's timer fires, also
// while retrying, waiting for the request lock or connecting, or inside an
// exchange: its request is posted from a thread of its own, which finishes
// the exchange after the call has gone. Once posted,
// Failed_to_read_response at once when the request connection is retired
// (by any caller's exchange, the answer to this call's own Send included, as
// when it says that the connection closes): the switch dropped the reply
// queue. A reply that reached the client fills its call's cell before it is
// acknowledged, so no later failure takes it from its call; one that comes
// before the answer to its call's Send is kept until that answer. An error
// answer to another caller's command does not end the wait. The first of the
// reply, the timeout, that failure and the end of the poll is the answer;
// the waiter is removed on every outcome, so a late reply is reported as
// having no wakener (and acknowledged, like every reply). A Send answer that
// does not decode raises.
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
