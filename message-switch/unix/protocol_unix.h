// The message-switch protocol over blocking Unix-domain sockets and system
// threads: connections to the switch, and the queue server that serves one
// persistent queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/setting.h"
#include "message-switch/core/connection.h"
#include "message-switch/core/deadline.h"
#include "rpc/src/lib/idl.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::message_switch_unix::protocol_unix {

using message_switch_core::Message_switch;
using message_switch_core::Rpc_result;

// A connected stream socket with a buffered input side. Owns the
// descriptor, which it closes when destroyed: holders share a connection and
// the descriptor goes when the last of them lets go. Reads and writes may run
// in two threads at once, but only one reader and one writer at a time.
class Connection : public message_switch_core::Http_io {
 public:
  explicit Connection(unixext::Fd fd) noexcept : fd_(std::move(fd)) {}
  ~Connection() override = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Without the line feed and one carriage return; nullopt at end of input,
  // on any failure, and when no line feed comes within max_head bytes (the
  // connection is then unusable). A last line without a line feed is
  // returned as is.
  std::optional<std::string> read_line() override;
  // What one read gives, at most n bytes; empty at end of input. Raises Unix_error.
  std::string read(std::size_t n) override;
  // Writes every byte. Raises Unix_error (EPIPE included; no SIGPIPE).
  void write(std::string_view data) override;
  // Nothing: `write` puts the bytes on the socket.
  void flush() override {}
  // Bytes left in the buffer, or waiting on the socket (a peek that does not block).
  bool holds_unread_input() override;
  // True when exactly len bytes were stored at buf+off; false at end of input or on failure.
  bool read_into_exactly(char* buf, std::size_t off, std::size_t len);
  std::optional<std::string> read_exactly(std::size_t len);
  // Shuts both directions down, so that a blocked reader or writer in
  // another thread returns and every later read meets the end of input;
  // idempotent. The descriptor stays open (and its number taken) until the
  // connection is destroyed.
  void disconnect() noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  bool fill();  // one more read into the buffer; false at end of input
  unixext::Fd fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// How long connection attempts and the queue server's retries wait, in
// seconds (5.0 unless changed; tests shorten it). Lives for the process.
Setting<double>& retry_interval();

// How long an exchange with the switch may take, in seconds, before its
// connection is shut down as out of step; a command with a timeout of its own
// (Transfer, Trace) gets that timeout on top
// (message_switch_core::default_exchange_deadline unless changed; tests
// shorten it; a value not above 0, not a number included, counts as that
// default). Read at each exchange of the queue server and of the clients over
// the Unix transport. Lives for the process.
Setting<double>& exchange_deadline();

// Connects to the switch socket at `path`. While the path is missing
// (ENOENT) or refuses (ECONNREFUSED), waits the retry interval and tries
// again, without limit. Other failures raise Unix_error(err, "connect", path).
std::shared_ptr<Connection> connect(const std::string& path);
// The same, giving nullptr once `stop` is requested (also during a wait); one
// attempt is made also when it was requested before the call.
std::shared_ptr<Connection> connect(const std::string& path, std::stop_token stop);

// "<base name of the program path>:<process id>".
std::string whoami();

namespace server {

// Turns a message payload into the reply text. May run in several threads at once.
using Process = std::function<std::string(const std::string&)>;

// Logs in to the switch at `switch_path` on two connections (request,
// reply, request again), creates the persistent `queue`, starts the first
// message thread and returns Ok. Blocks while the switch is unreachable. A refused
// login or queue creation is logged at error level and the whole sequence
// tried again after the retry interval, until it succeeds. Connect failures
// other than a missing or refusing socket raise Unix_error. The threads it
// starts run until the process ends.
//
// At most max_message_threads() message threads take turns long-polling the
// queue on the request connection, one at a time: the thread whose poll
// brings messages runs the first itself and leaves the others to idle or new
// threads, while another thread polls on. When every thread is busy nothing
// is polled, so further messages wait in the switch; no message is taken
// twice: one handed over again while a thread carries out the same
// identifier (a switch restarted with its state does so) gets no run of its
// own, the run under way answers and acknowledges it; nor does one handed
// over in the answer to a poll sent before that run ended (the switch took
// it before it recorded the run's acknowledgement): it is left alone, or
// acknowledged alone when the run gave its acknowledgement up. One handed
// over by a later poll (the switch lost the acknowledgement, or the run gave
// it up) is carried out as any other. A poll whose jobs cannot all be made
// (an exception while making them) releases the messages its answer brought
// and fails. A failed poll is
// logged and followed by the retry interval; then
// polling resumes from the same position, on the same connections after an
// error answer read whole, otherwise (no answer, an unreadable or cut one,
// "not logged in", an exception) on two fresh ones. A poll answered in full
// with "connection: close" is carried out and the next one made at once on a
// fresh, logged-in request connection. A login or queue creation answered so
// fails as a cut one does. A poll with no answer within its timeout plus
// exchange_deadline() counts as cut short. A message thread runs
// `process` on the payload (an exception's text becomes the reply), then
// sends the reply of a request and, once that is done, acknowledges the
// message; each on the reply connection, which carries one exchange at a
// time and none while the poll replaces it. An exchange that leaves it out of
// step (no answer, an unreadable answer, a body cut short, no answer within
// exchange_deadline()) or is answered "not logged in" retires the connection
// at once: it is shut down and no thread uses it again; an error answer read whole leaves it in place. A
// failed reply or acknowledgement is logged and tried again, on a fresh
// reply connection when none is left (the second retry and later ones after
// the retry interval); the replies and acknowledgements of other messages go
// on during the log and the pauses, which hold no lock. A reply is dropped
// (logged) after three failed attempts, or when an attempt after the first
// is answered without a message identifier (its queue is missing: the caller
// is gone). The message is acknowledged whatever became of its reply: the
// acknowledgement is tried until it goes through, unless the switch refuses
// it three times with an error answer. A message whose payload or other
// texts are longer than max_message_size() bytes is not processed: the
// refusal is logged at error level, its text is the reply, and the message is
// acknowledged.
Rpc_result<Unit> listen(Process process, const std::string& switch_path, const std::string& queue);

// The most message threads of one queue server, the polling one included
// (initially 64; less than 1 counts as 1). Read whenever a thread may be added.
Setting<std::int64_t>& max_message_threads();

// The longest text (payload, queue name) a message may carry, in bytes as the
// switch sends them in JSON (initially 16 MiB). Read at every poll.
Setting<std::int64_t>& max_message_size();

// Always raises Failure("Shutdown is unimplemented").
[[noreturn]] void shutdown();

// The clients' texts (message_switch_core::pp_error), except that
// Queue_deleted gives the bare queue name.
std::string pp_error(const Message_switch& e);
template <class T>
Rpc_result<T> error_to_msg(Rpc_result<T> r) {
  if (r) return r;
  return tl::unexpected(Message_switch{message_switch_core::error::Msg{pp_error(r.error())}});
}

// The per-message function of a service: the payload read as a JSON-RPC
// request (version 1 or 2), dispatched, and the response written as JSON-RPC
// version 1 with id 0. Decoding and dispatch exceptions pass through (the
// queue server turns them into the reply text).
Process process_of_rpcfn(idl::Rpcfn rpcfn);

}  // namespace server

}  // namespace q4::message_switch_unix::protocol_unix
