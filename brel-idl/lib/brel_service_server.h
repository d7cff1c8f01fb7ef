// Brel_service, second half: servers that turn an rpc function into a running
// service, on a Unix-domain socket (XML-RPC over HTTP) or on a queue of the
// message switch, and the helpers of services that detach.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "brel-idl/lib/body_budget.h"
#include "brel-idl/lib/http_exchange.h"
#include "base/setting.h"
#include "rpc/src/lib/rpc.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"

namespace q4::brel_service {

using rpcfn = std::function<rpc::Response(const rpc::Call&)>;
// Runs one exchange on a connected descriptor; the caller closes it.
using connection_handler = std::function<void(int fd)>;

// A listening socket, owned by the server for the life of the process.
struct Socket {
  int fd;
  connection_handler handler;
};
// Nothing is opened until serve_forever.
struct Queue {
  std::string name;
  rpcfn fn;
};
using server = std::variant<Socket, Queue>;

// ---- Settings of the socket server ----
// Seconds one exchange of http_handler may take, from the first byte of the
// request to the last byte of the answer; past that the connection is closed
// (unanswered, or with the answer cut short). The connections of a handler
// given to make or make_socket_server also get it as their socket's send
// timeout.
Setting<double>& request_timeout();
Setting<http::Limits>& request_limits();
// Bytes of request bodies that the exchanges of http_handler and
// default_raw_fn hold at once, in all the servers of the process together
// (initially 24 MiB: one body of the largest size request_limits allows,
// with ordinary_body_reserve beside it). An exchange holds nothing for its
// body until the first of the body's bytes has arrived; then it takes the
// body's announced length whole, reads the body and keeps the share until
// the exchange ends, however it ends. While too little is free it waits,
// holding nothing and reading nothing more, until the exchange's deadline
// (request_timeout), and is then closed unanswered; a length over what
// bodies of its size may ever hold is closed unanswered at once. A holder
// never waits for room, only for its client (see body_idle_timeout) and its
// rpc function, so no two exchanges hold each other up; an exchange served by
// an rpc function, inside another, takes a share of its own, and waits for it
// at most until its own deadline. The memory the allocator holds free is
// given back to the system by an exchange that ends with a body of 4 MiB or
// more while other bodies over ordinary_body_size are held or wait for room;
// otherwise about a second after a body over ordinary_body_size ended, unless
// another such body came since (see Body_budget and give_back_freed_memory).
// Ordinary bodies never cause that nor put it off.
Setting<std::int64_t>& max_body_bytes_in_flight();
// Bodies of at most this many bytes are ordinary (initially 64 KiB): they may
// take any free part of max_body_bytes_in_flight.
Setting<std::int64_t>& ordinary_body_size();
// The part of max_body_bytes_in_flight that only ordinary bodies may take
// (initially 8 MiB): larger ones together hold at most the rest, so that an
// ordinary body never waits behind larger ones.
Setting<std::int64_t>& ordinary_body_reserve();
// Seconds a request body may go without a byte arriving, the wait for its
// first byte included (initially 5); then the connection is closed
// unanswered and its share given back.
Setting<double>& body_idle_timeout();
// The shares of max_body_bytes_in_flight that exchanges hold now.
Body_budget& request_bodies();
// What decoding one request body may build beyond 6 times the body's length
// (initially 1 MiB), counted by xmlrpc::Value_budget as the RPC client
// transports count an answer. Past it decoding stops with
// Xmlrpc.Over_budget, and the connection is closed unanswered as for any
// body the decoder refuses.
Setting<std::int64_t>& request_decoding_allowance();
// Connections served at once (at least 1; initially 1,000). Once that many
// are open, further connections wait in the listen backlog until one ends.
Setting<std::int64_t>& max_connections();
// Seconds a connection thread that waits for a connection, other than the
// last one waiting, waits before it ends (initially 60; read when
// serve_forever starts, which sets it on the listening socket as its receive
// timeout).
Setting<double>& idle_thread_timeout();

// Sets the process's allocator so that calls of a few hundred KiB to a few
// MiB made one at a time, within about a second of one another, reuse the
// memory earlier ones freed, instead of mapping and faulting in each large
// block afresh, while what it holds free stays bounded: blocks under 8 MiB
// come from the arenas, each of which keeps up to 4 MiB free at its top
// between exchanges, the rest of their free memory given back after every
// 4 MiB of large bodies that end while others are held or wait, and about a
// second after the last (see max_body_bytes_in_flight); blocks of 8 MiB or more
// (the largest bodies and what decoding them builds) get mappings of their
// own, unmapped when freed. Left alone, both thresholds rise with the
// largest block freed so far (up to 32 and 64 MiB, kept in each of up to
// eight arenas a processor). Called by a service at start-up. Does
// something only with the GNU C library's allocator, and nothing under
// AddressSanitizer, whose allocator is its own.
void give_back_freed_memory() noexcept;

// What serve_forever runs for a Queue server: the queue server of the message
// switch, given the switch socket path, the queue name and the per-message
// function. Installed by the message-switch library; without one, a Queue
// server logs an error and only sleeps.
using queue_listener = std::function<void(const std::string& switch_path, const std::string& queue,
                                          const std::function<std::string(const std::string&)>& process)>;
void set_queue_listener(queue_listener listener);

// A Queue server when Brel_client.use_switch is true (read now), otherwise a
// socket server at `path` running `handler` or, without one, default_raw_fn.
server make(const std::string& path, const std::string& queue_name, std::optional<connection_handler> handler,
            rpcfn fn);
// Replaces any file at `path`, creates missing parents (0755) and listens
// with a backlog of 5. A permission failure logs the advice and ends the
// process with exit code 1; other failures are logged and raised.
server make_socket_server(const std::string& path, connection_handler handler);
server make_queue_server(const std::string& queue_name, rpcfn fn);

// Never returns while the server runs. Socket: each connection is served by
// a thread of its own, which runs the handler and then closes the
// descriptor, whether the handler returned or raised; at most
// max_connections at once (the setting is read whenever a connection is
// taken or ends). A thread whose connection has ended waits in accept for a
// later connection, so new threads are started only as concurrency grows;
// see idle_thread_timeout. Threads of the server wait in accept themselves,
// the calling thread among them. Transient accept failures (EMFILE, ENFILE,
// ECONNABORTED, EINTR, ENOBUFS, ENOMEM) and a thread that cannot be started
// are logged at error level, and accepting goes on (after a short pause for
// the former); any other accept failure is raised, and the other threads
// end once they have served their connections.
[[noreturn]] void serve_forever(const server& s);

// One HTTP exchange on `fd`: a POST with Content-Length is decoded, run and
// answered 200; another method gets 404; everything else is closed without an
// answer. The body waits for its share of max_body_bytes_in_flight; what the
// XML-RPC readers build while the decoder runs is held to the budget of
// request_decoding_allowance. Exceptions of the decoder, the rpc function and
// the I/O pass out.
void http_handler(const std::function<rpc::Call(const std::string&)>& decoder,
                  const std::function<std::string(const rpc::Response&)>& encoder, const rpcfn& fn, int fd);
// http_handler with the XML-RPC codec.
void default_raw_fn(const rpcfn& fn, int fd);
// A JSON-RPC request (version 1 or 2) in, a version 1 response with id 0 out.
std::string process(const rpcfn& fn, const std::string& payload);

// ---- Detaching ----
void mkdir_rec(const std::string& dir, int perm);
// The decimal process id and "\n", mode 0640; Failure("pidfile_write failed")
// on a short write.
void pidfile_write(const std::string& path);
void daemonize(const std::function<void()>& start = {});
void maybe_daemonize(const std::function<void()>& start = {});
bool have_daemonized();

// Runs f, then the clean-up whatever happens.
using pervasiveext::finally;
inline void ign_int(std::int64_t) noexcept {}

}  // namespace q4::brel_service
