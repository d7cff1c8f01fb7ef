// The rpc function of a client over Xmlrpc_client (http-svr/xmlrpc_client.h):
// each call is one HTTP POST of its XML-RPC text over a fresh connection of
// the transport, and the answer's XML-RPC text decoded into an rpc::Response.
#pragma once

#include <string>

#include "http-svr/xmlrpc_client.h"
#include "rpc/src/lib/rpc.h"

namespace q4::client {

// Usable as the rpc function of a client over Id:
//   Client.Session.login_with_password(Xmlrpc_rpc{Unix{path}}, "root", "pw", "1.0", "cli")
// Holds the transport and the request head; no connection outlives a call
// (but a cached TLS tunnel, when the transport's settings ask for the cache).
// Calls may run in many threads at once.
class Xmlrpc_rpc {
 public:
  // Requests go to `path` ("/" for the management API).
  explicit Xmlrpc_rpc(xmlrpc_client::transport t, std::string path = "/");

  // Raises what Xmlrpc_client raises for the exchange (connection and tunnel
  // failures, HTTP statuses, Connection_reset, an answer that is no XML-RPC
  // response); a failed answer is a Response, not an exception.
  rpc::Response operator()(const rpc::Call& call) const;

 private:
  xmlrpc_client::transport transport_;
  http::request::t request_;
};

}  // namespace q4::client
