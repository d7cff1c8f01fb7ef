// The RPC value forms of the HTTP records: the method, the authorisation and
// the request, part of the library http_svr (their derivation by
// rpc/generators is private to its sources).
//
// Decoders lower-case keys and case names, let a later duplicate key win and
// raise q4::Failure: "Unhandled pattern when unmarshalling variant type:
// found '%s'", "Expecting Rpc.Dict, but found '%s'", "Undefined field:
// Expecting '%s'" (naming the last missing required field in field order),
// or a member converter's failure.
#pragma once

#include "http-svr/http.h"
#include "http-svr/http_message.h"
#include "rpc/src/lib/rpc.h"

namespace q4::http {

// The bare String "Get", ..., "Options", or Enum [String "Unknown"; text].
rpc::Value rpc_of_method_t(const method_t& m);
method_t method_t_of_rpc(const rpc::Value& v);

// Enum [String "Basic"; user; password] or Enum [String "UnknownAuth"; text].
rpc::Value rpc_of_authorization(const authorization& a);
authorization authorization_of_rpc(const rpc::Value& v);

namespace request {
// A Dict with one member per field, named as the field, in field order;
// absent optional fields left out, present ones bare; pair lists as Dicts.
rpc::Value rpc_of_t(const t& r);
t t_of_rpc(const rpc::Value& v);
}  // namespace request

}  // namespace q4::http
