/*
 * Builds call functions that encode a request, send it through the shared switch client and decode
 * the reply, with JSON as one ready-made pair of codecs.
 */
#include "message-switch/service/brel_client_switch.h"

#include "brel-idl/lib/brel_client.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::brel_client {

namespace client = message_switch_unix::protocol_unix::client;

rpcfn switch_rpc(const std::string& queue, call_encoder encode, response_decoder decode) {
  std::shared_ptr<client::t> c = get_ok(client::connect(switch_path().get()));
  // Capturing the shared_ptr by value keeps the client alive for as long as a copy of the function
  // exists.
  return [c, queue, encode = std::move(encode), decode = std::move(decode)](const rpc::Call& call) {
    return decode(get_ok(client::rpc(*c, queue, std::nullopt, encode(call))));
  };
}

rpcfn json_switch_rpc(const std::string& queue) {
  return switch_rpc(queue, [](const rpc::Call& c) { return jsonrpc::string_of_call(c, jsonrpc::Version::V1); },
                    [](const std::string& s) { return jsonrpc::response_of_string(s, true); });
}

}  // namespace q4::brel_client
