/*
 * Builds the request head once at construction; each call then reuses it and the stored transport
 * unchanged, so the operator can be const.
 */
#include "sarn-client/xmlrpc.h"

#include <utility>

#include "http-svr/xmlrpc_client_protocol.h"

namespace q4::client {

Xmlrpc_rpc::Xmlrpc_rpc(xmlrpc_client::transport t, std::string path)
    : transport_(std::move(t)), request_(xmlrpc_client::xmlrpc(std::move(path))) {}

rpc::Response Xmlrpc_rpc::operator()(const rpc::Call& call) const {
  return xmlrpc_client::Rpc_call_protocol::rpc(transport_, request_, call, {"client", "server"});
}

}  // namespace q4::client
