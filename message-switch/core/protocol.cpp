/*
 * Defines the protocol's exceptions, the builder of queue entries and the converters to and from
 * the shared value form. The converters hand their work to the derivation, which takes a type's
 * shape from its `derive_decl` in protocol_derive.h and its decoding rules from `kFlags`, so a
 * changed field is declared there and reaches both directions. The poll answer's decoder first
 * rewrites a numeric `next`.
 */
#include "message-switch/core/protocol.h"

#include "base/strings.h"
#include "message-switch/core/protocol_derive.h"

namespace q4::message_switch_core::protocol {

Queue_deleted::Queue_deleted(std::string queue) : Exn("Protocol.Queue_deleted", {ExnArg::text(std::move(queue))}) {}
Failed_to_read_response::Failed_to_read_response() : Exn("Protocol.Failed_to_read_response") {}
Unsuccessful_response::Unsuccessful_response() : Exn("Protocol.Unsuccessful_response") {}
Timeout::Timeout() : Exn("Protocol.Timeout") {}

rpc::Value rpc_of_message_id(const message_id& x) { return derive::to_rpc<message_id, kFlags>(x); }
message_id message_id_of_rpc(const rpc::Value& v) { return derive::of_rpc<message_id, kFlags>(v); }
rpc::Value rpc_of_message_id_opt(const message_id_opt& x) { return derive::to_rpc<message_id_opt, kFlags>(x); }
message_id_opt message_id_opt_of_rpc(const rpc::Value& v) { return derive::of_rpc<message_id_opt, kFlags>(v); }

rpc::Value rpc_of_queue_list(const queue_list& x) { return derive::to_rpc<queue_list, kFlags>(x); }
queue_list queue_list_of_rpc(const rpc::Value& v) { return derive::of_rpc<queue_list, kFlags>(v); }
rpc::Value rpc_of_queue_contents(const queue_contents& x) { return derive::to_rpc<queue_contents, kFlags>(x); }
queue_contents queue_contents_of_rpc(const rpc::Value& v) { return derive::of_rpc<queue_contents, kFlags>(v); }

namespace entry {
// The parameters are in another order than the fields of `t`, which the braces follow: origin,
// time, message.
t make(std::int64_t time, protocol::origin origin, message::t message) {
  return t{std::move(origin), time, std::move(message)};
}
}  // namespace entry

namespace out {
rpc::Value rpc_of_transfer(const transfer& x) { return derive::to_rpc<transfer, kFlags>(x); }

transfer transfer_of_rpc(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Dict)) return derive::of_rpc<transfer, kFlags>(v);
  bool numeric = false;
  // Looks before copying, so that an answer whose `next` is already text is decoded without a copy
  // of its messages. The key matches in any letter case.
  for (const auto& [k, x] : v.as_dict()) numeric = numeric || (x.is(rpc::Kind::Int) && lowercase_ascii(k) == "next");
  if (!numeric) return derive::of_rpc<transfer, kFlags>(v);
  rpc::Dict copy = v.as_dict();
  for (auto& [k, x] : copy) {
    // An Int 42 under "next" or "Next" becomes the String "42", which the derived decoder can put
    // in the string field.
    if (x.is(rpc::Kind::Int) && lowercase_ascii(k) == "next") x = rpc::Value::String(std::to_string(x.as_int()));
  }
  return derive::of_rpc<transfer, kFlags>(rpc::Value::Dict(std::move(copy)));
}
}  // namespace out

}  // namespace q4::message_switch_core::protocol

namespace q4::message_switch_core::protocol {
namespace message {
Q4_RPC_CONVERTERS_DEFINE_WITH(kind, kind, kFlags)
Q4_RPC_CONVERTERS_DEFINE_WITH(t, t, kFlags)
}  // namespace message
Q4_RPC_CONVERTERS_DEFINE_WITH(origin, origin, kFlags)
namespace entry {
Q4_RPC_CONVERTERS_DEFINE_WITH(t, t, kFlags)
}  // namespace entry
namespace event {
Q4_RPC_CONVERTERS_DEFINE_WITH(message, message, kFlags)
Q4_RPC_CONVERTERS_DEFINE_WITH(t, t, kFlags)
}  // namespace event
namespace diagnostics {
Q4_RPC_CONVERTERS_DEFINE_WITH(queue, queue, kFlags)
Q4_RPC_CONVERTERS_DEFINE_WITH(t, t, kFlags)
}  // namespace diagnostics
namespace in {
Q4_RPC_CONVERTERS_DEFINE_WITH(transfer, transfer, kFlags)
}  // namespace in
namespace out {
// `transfer` has no line here because its two converters are written out above.
Q4_RPC_CONVERTERS_DEFINE_WITH(trace, trace, kFlags)
}  // namespace out
}  // namespace q4::message_switch_core::protocol
