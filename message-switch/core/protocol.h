// The vocabulary shared by message-switch clients and the switch: message
// identifiers, messages, queue entries, trace events, diagnostics, the poll
// request and answer, and queue lists, each with its converters to and from
// the shared value form (JSON on the wire).
//
// Decoders raise q4::Failure ("Expecting Rpc.Dict, but found '%s'", "Undefined
// field: Expecting '%s'", "Unhandled pattern when unmarshalling variant type:
// found '%s'", "Expecting Rpc.Enum, but found '%s'", "Expecting Rpc.Enum
// (within an Enum), but found '%s'") or the scalar converters' failures.
// Encoders do not fail. Nothing here holds state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "rpc/generators/derive_rpc.h"
#include "rpc/src/lib/rpc.h"

namespace q4::message_switch_core::protocol {

using derive::tag_t;

// Decoding flags of every type here: 64-bit numbers, pairs and two-argument
// cases decoded last element first.
inline constexpr unsigned kFlags = derive::last_first | derive::int64;

// (queue name, number in that queue)
using message_id = std::pair<std::string, std::int64_t>;
using message_id_opt = std::optional<message_id>;

rpc::Value rpc_of_message_id(const message_id& x);
message_id message_id_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_message_id_opt(const message_id_opt& x);
message_id_opt message_id_opt_of_rpc(const rpc::Value& v);

// The long-poll timeout of every poller, in seconds.
inline constexpr double transfer_timeout = 30.0;

// Declared conditions; the connection and clients report them as error values.
class Queue_deleted : public Exn {
 public:
  explicit Queue_deleted(std::string queue);
};
class Failed_to_read_response : public Exn {
 public:
  Failed_to_read_response();
};
class Unsuccessful_response : public Exn {
 public:
  Unsuccessful_response();
};
class Timeout : public Exn {
 public:
  Timeout();
};

namespace message {
// The answer goes to queue `reply`.
struct Request {
  std::string reply;
  bool operator==(const Request&) const = default;
};
// Answers the message `id`.
struct Response {
  message_id id;
  bool operator==(const Response&) const = default;
};
using kind = std::variant<Request, Response>;
struct t {
  std::string payload;  // opaque to the switch
  message::kind kind;
  bool operator==(const t&) const = default;
};
inline auto derive_decl(tag_t<kind>) {
  using namespace derive;
  return variant<kind, kFlags>("kind", ctor("Request", &Request::reply), ctor("Response", &Response::id));
}
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return record<t, kFlags>("t", field("payload", &t::payload), field("kind", &t::kind));
}
Q4_RPC_CONVERTERS_WITH(kind, kind, kFlags)
Q4_RPC_CONVERTERS_WITH(t, t, kFlags)
}  // namespace message

struct Anonymous {
  std::string text;
  bool operator==(const Anonymous&) const = default;
};
struct Name {
  std::string text;
  bool operator==(const Name&) const = default;
};
using origin = std::variant<Anonymous, Name>;
inline auto derive_decl(tag_t<origin>) {
  using namespace derive;
  return variant<origin, kFlags>("origin", ctor("Anonymous", &Anonymous::text), ctor("Name", &Name::text));
}
Q4_RPC_CONVERTERS_WITH(origin, origin, kFlags)

namespace entry {
struct t {
  protocol::origin origin;
  std::int64_t time = 0;
  message::t message;
  bool operator==(const t&) const = default;
};
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return record<t, kFlags>("t", field("origin", &t::origin), field("time", &t::time),
                           field("message", &t::message));
}
Q4_RPC_CONVERTERS_WITH(t, t, kFlags)
t make(std::int64_t time, protocol::origin origin, message::t message);
}  // namespace entry

namespace event {
struct Message {
  message_id id;
  message::t message;
  bool operator==(const Message&) const = default;
};
struct Ack {
  message_id id;
  bool operator==(const Ack&) const = default;
};
using message = std::variant<Message, Ack>;
struct t {
  double time = 0;
  std::optional<std::string> input;
  std::string queue;
  std::optional<std::string> output;
  event::message message;
  std::optional<std::int64_t> processing_time;
  bool operator==(const t&) const = default;
};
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
Q4_RPC_CONVERTERS_WITH(message, message, kFlags)
Q4_RPC_CONVERTERS_WITH(t, t, kFlags)
}  // namespace event

using queue_list = std::vector<std::string>;
using queue_contents = std::vector<std::pair<message_id, entry::t>>;
rpc::Value rpc_of_queue_list(const queue_list& x);
queue_list queue_list_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_queue_contents(const queue_contents& x);
queue_contents queue_contents_of_rpc(const rpc::Value& v);

namespace diagnostics {
struct queue {
  std::optional<std::int64_t> next_transfer_expected;
  protocol::queue_contents queue_contents;
  bool operator==(const queue&) const = default;
};
struct t {
  std::int64_t start_time = 0;
  std::int64_t current_time = 0;
  std::vector<std::pair<std::string, queue>> permanent_queues;
  std::vector<std::pair<std::string, queue>> transient_queues;
  bool operator==(const t&) const = default;
};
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
Q4_RPC_CONVERTERS_WITH(queue, queue, kFlags)
Q4_RPC_CONVERTERS_WITH(t, t, kFlags)
}  // namespace diagnostics

namespace in {
// The poll request: continue after `from` (absent: from the start), hold
// the request up to `timeout` seconds while nothing waits.
struct transfer {
  std::optional<std::string> from;
  double timeout = 0;
  std::vector<std::string> queues;
  bool operator==(const transfer&) const = default;
};
inline auto derive_decl(tag_t<transfer>) {
  using namespace derive;
  return record<transfer, kFlags>("transfer", field("from", &transfer::from), field("timeout", &transfer::timeout),
                                  field("queues", &transfer::queues));
}
Q4_RPC_CONVERTERS_WITH(transfer, transfer, kFlags)
}  // namespace in

namespace out {
// The poll answer: the messages taken, in order, and the position to poll from next.
struct transfer {
  std::vector<std::pair<message_id, message::t>> messages;
  std::string next;
  bool operator==(const transfer&) const = default;
};
struct trace {
  std::vector<std::pair<std::int64_t, event::t>> events;
  bool operator==(const trace&) const = default;
};
inline auto derive_decl(tag_t<transfer>) {
  using namespace derive;
  return record<transfer, kFlags>("transfer", field("messages", &transfer::messages), field("next", &transfer::next));
}
inline auto derive_decl(tag_t<trace>) {
  using namespace derive;
  return record<trace, kFlags>("trace", field("events", &trace::events));
}
rpc::Value rpc_of_transfer(const transfer& x);
// Also accepts `next` as an Int (a position written as a number), read as its
// decimal text.
transfer transfer_of_rpc(const rpc::Value& v);
Q4_RPC_CONVERTERS_WITH(trace, trace, kFlags)
using protocol::queue_list_of_rpc;
using protocol::rpc_of_queue_list;
}  // namespace out

}  // namespace q4::message_switch_core::protocol
