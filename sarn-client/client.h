// The typed client of the management API.
//
// A client record (client_t<IO>) is built over an I/O abstraction (io.h) and
// holds, in this order: the abstraction's `bind` and `return_`, the client's
// `rpc_wrapper`, the record `Async` of "Async." methods, and one class record
// per class of the API (`Session`, `Auth`, `Subject`, ..., `VM`, ...,
// `Cluster_host`). A class record holds one method value per method of its
// class in the class's order, `create_from_record` last where the class has
// it; `Async` holds one Async class record per class but auth, each with the
// "Async." twins of the class's methods in the same order. So
//   Client.VM.start(rpc, session, vm, false, false)
//   Client.Async.VM.start(rpc, session, vm, false, false)
// send "VM.start" and "Async.VM.start" through `rpc` with the same parameters;
// the first gives the method's result, the second the task reference. Every
// method takes the caller's rpc function first and its arguments in wire
// order after it (the session reference first but in the four methods that
// log in); nothing is looked up by wire name.
//
// The client keeps no state: no connection, session, cache, lock or log.
// Records are constant and may be used by any number of threads at once;
// serialising a transport is the rpc function's business. A method catches,
// retries and logs nothing: a failure of the rpc function passes through
// unchanged, a failed answer raises as detail::handle_response says, and a
// successful answer that does not decode raises the decoder's q4::Failure.
#pragma once

#include <string>
#include <vector>

#include "sarn-client/gen/client_records.h"
#include "sarn-client/io.h"
#include "sarn-client/method.h"

namespace q4::client {

// A new client record over IO. Builds values only: sends nothing, cannot fail.
template <class IO>
constexpr client_t<IO> ClientF() {
  return client_t<IO>{};
}

// The client record over the identity abstraction: results come back
// directly and failures are exceptions of the method call. Constant-initialised.
extern const client_t<Id> Client;

// Raises api_errors::Server_error carrying exactly the code and parameters;
// the client raises that exception nowhere else.
[[noreturn]] void server_failure(std::string code, std::vector<std::string> params);

}  // namespace q4::client
