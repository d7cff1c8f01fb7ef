// How the protocol's types are declared for the shared value form; included
// only by the core's sources, which define the converters declared in
// protocol.h and commands.h (keeps the derivation out of their users).
#pragma once

#include "message-switch/core/protocol.h"
#include "rpc/generators/derive_rpc.h"

namespace q4::message_switch_core::protocol {

using derive::tag_t;

// Decoding flags of every type here: 64-bit numbers, pairs and two-argument
// cases decoded last element first.
inline constexpr unsigned kFlags = derive::last_first | derive::int64;

}  // namespace q4::message_switch_core::protocol

namespace q4::message_switch_core::protocol {
namespace message {
inline auto derive_decl(tag_t<kind>) {
  using namespace derive;
  return variant<kind, kFlags>("kind", ctor("Request", &Request::reply), ctor("Response", &Response::id));
}
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return record<t, kFlags>("t", field("payload", &t::payload), field("kind", &t::kind));
}
}  // namespace message
inline auto derive_decl(tag_t<origin>) {
  using namespace derive;
  return variant<origin, kFlags>("origin", ctor("Anonymous", &Anonymous::text), ctor("Name", &Name::text));
}
namespace entry {
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return record<t, kFlags>("t", field("origin", &t::origin), field("time", &t::time),
                           field("message", &t::message));
}
}  // namespace entry
namespace event {
inline auto derive_decl(tag_t<message>) {
  using namespace derive;
  return variant<message, kFlags>("message", ctor("Message", &Message::id, &Message::message),
                                  ctor("Ack", &Ack::id));
}
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return record<t, kFlags>("t", field("time", &t::time), field("input", &t::input), field("queue", &t::queue),
                           field("output", &t::output), field("message", &t::message),
                           field("processing_time", &t::processing_time));
}
}  // namespace event
namespace diagnostics {
inline auto derive_decl(tag_t<queue>) {
  using namespace derive;
  return record<queue, kFlags>("queue", field("next_transfer_expected", &queue::next_transfer_expected),
                               field("queue_contents", &queue::queue_contents));
}
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return record<t, kFlags>("t", field("start_time", &t::start_time), field("current_time", &t::current_time),
                           field<kFlags | dict>("permanent_queues", &t::permanent_queues),
                           field<kFlags | dict>("transient_queues", &t::transient_queues));
}
}  // namespace diagnostics
namespace in {
inline auto derive_decl(tag_t<transfer>) {
  using namespace derive;
  return record<transfer, kFlags>("transfer", field("from", &transfer::from), field("timeout", &transfer::timeout),
                                  field("queues", &transfer::queues));
}
}  // namespace in
namespace out {
inline auto derive_decl(tag_t<transfer>) {
  using namespace derive;
  return record<transfer, kFlags>("transfer", field("messages", &transfer::messages), field("next", &transfer::next));
}
inline auto derive_decl(tag_t<trace>) {
  using namespace derive;
  return record<trace, kFlags>("trace", field("events", &trace::events));
}
}  // namespace out
}  // namespace q4::message_switch_core::protocol
