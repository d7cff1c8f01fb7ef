// A stand-in for the management-API server, for tests and benchmarks:
// XML-RPC over HTTP on a Unix-domain socket and on loopback TCP, one thread
// per connection, many requests per connection (keep-alive) until the client
// closes.
//
// Calls are answered like the real server answers them: the liveness probe
// "system.isAlive:<uuid>" gets the fault MESSAGE_METHOD_UNKNOWN naming the
// method back (the envelope {Status "Failure"; ErrorDescription
// ["MESSAGE_METHOD_UNKNOWN"; "system.isAlive:<uuid>"]}); other calls get the
// answer set for their method, else an echo: {Status "Success"; Value [the
// call's parameters]}. A body that is no XML-RPC call gets "400". Modes
// inject the faults a client must cope with.
//
// For TLS put stunnel_testing::Tls_echo_server (stunnel/testing/tls.h) in
// front, forwarding to tcp_port(): each TLS connection then reaches the
// server as one TCP connection.
//
// Every member may be called from any thread while the server runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http-svr/http.h"
#include "rpc/src/lib/rpc.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::api_stand_in {

// How each request is answered; read when a request starts to arrive.
enum class Mode {
  answer,             // "200" with a content length, keep-alive
  framed,             // the same behind the FRAME prefix
  no_content_length,  // "200" without a content length; closed after the body
  unauthorised,       // "401", empty body, closed
  forbidden,          // "403", empty body, closed
  server_error,       // "500", empty body, closed
  not_found,          // "404", empty body, closed
  never_answer,       // read, never answered; held until the client or the server goes
  reset,              // the connection is reset before the request is read
};

// How the liveness probe is answered in the modes that answer.
enum class Probe_answer {
  method_unknown,  // MESSAGE_METHOD_UNKNOWN naming the probe's method (the real server)
  stale,           // MESSAGE_METHOD_UNKNOWN naming another probe's method
  string_element,  // Success whose value holds the UUID in a <string> element
  bare_text,       // Success whose value holds the UUID as bare text
  padded,          // method_unknown with 64 KiB of blanks inside: alive, but far too long
};

// One request as the server read it.
struct Request {
  std::string request_line;  // e.g. "POST / HTTP/1.1"
  http::pairs headers;       // names lower-cased, values trimmed, in order
  std::string body;
  std::string method;        // the XML-RPC method name; "" when the body is no call
};

class Server {
 public:
  // Listens on the Unix-domain socket unix_path (nothing may exist there)
  // and on 127.0.0.1 at a port of the system's choosing. Raises
  // q4::Unix_error when either cannot be made.
  explicit Server(std::string unix_path);
  // Stops accepting, shuts every open connection down, joins every thread
  // and removes the socket file.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& unix_path() const noexcept { return unix_path_; }
  int tcp_port() const noexcept { return tcp_port_; }

  void set_mode(Mode m);
  void set_probe_answer(Probe_answer p);
  // Calls of `method` get `response`, a whole methodResponse document, as
  // their body.
  void set_answer(std::string method, std::string response);
  void clear_answers();

  // Every request read so far, in order of arrival.
  std::vector<Request> requests();
  // Connections accepted so far, on both sockets.
  std::size_t connections();
  // Returns once n connections in all have been accepted (a client that
  // closes without sending anything may otherwise still sit in a backlog).
  void wait_accepted(std::size_t n);
  // Returns once no connection is open: every client gone and its thread
  // done.
  void wait_idle();

 private:
  struct Connection {
    unixext::Fd fd;
    std::thread thread;
    bool done = false;
  };

  void accept_loop(int listener, bool tcp);
  void serve(Connection& c, bool tcp);
  // Answers one call; false when the connection is to be closed.
  bool answer(int fd, const rpc::Call& call, Mode mode);
  std::string body_for(const rpc::Call& call);

  std::string unix_path_;
  int tcp_port_ = 0;
  unixext::Fd unix_listener_, tcp_listener_;
  std::thread unix_thread_, tcp_thread_;

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;  // a connection came or went, an accepting thread began
  int accepting_ = 0;  // accepting threads that have begun
  bool stopping_ = false;
  Mode mode_ = Mode::answer;
  Probe_answer probe_ = Probe_answer::method_unknown;
  http::pairs answers_;
  std::vector<Request> requests_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::list<Connection> connections_;
};

}  // namespace q4::api_stand_in
