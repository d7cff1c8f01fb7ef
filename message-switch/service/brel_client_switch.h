// Brel_client over the message switch: rpc functions that post each call on a
// queue and wait for the reply, through the process's one switch client.
#pragma once

#include <functional>
#include <string>

#include "brel-idl/lib/brel_client_rpc.h"
#include "message-switch/unix/client/client.h"

namespace q4::brel_client {

// The value of a success; an error raises Failure with the client's text of it.
template <class T>
T get_ok(message_switch_core::Rpc_result<T> r) {
  if (!r) failwith(message_switch_unix::protocol_unix::client::pp_error(r.error()));
  return std::move(*r);
}

using rpcfn = std::function<rpc::Response(const rpc::Call&)>;

// Connects (or reuses) the switch client at the current switch_path() now;
// the function it gives posts each call on `queue` without a timeout.
// Failures raise through get_ok; decoder exceptions pass through.
rpcfn switch_rpc(const std::string& queue, call_encoder encode, response_decoder decode);
// With JSON-RPC version 1 calls and strict response reading.
rpcfn json_switch_rpc(const std::string& queue);

}  // namespace q4::brel_client
