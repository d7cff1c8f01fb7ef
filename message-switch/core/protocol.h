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
#include "rpc/src/lib/rpc.h"

namespace q4::message_switch_core::protocol {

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
rpc::Value rpc_of_kind(const kind& x);
kind kind_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_t(const t& x);
t t_of_rpc(const rpc::Value& v);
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
rpc::Value rpc_of_origin(const origin& x);
origin origin_of_rpc(const rpc::Value& v);

namespace entry {
struct t {
  protocol::origin origin;
  std::int64_t time = 0;
  message::t message;
  bool operator==(const t&) const = default;
};
rpc::Value rpc_of_t(const t& x);
t t_of_rpc(const rpc::Value& v);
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
rpc::Value rpc_of_message(const message& x);
message message_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_t(const t& x);
t t_of_rpc(const rpc::Value& v);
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
rpc::Value rpc_of_queue(const queue& x);
queue queue_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_t(const t& x);
t t_of_rpc(const rpc::Value& v);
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
rpc::Value rpc_of_transfer(const transfer& x);
transfer transfer_of_rpc(const rpc::Value& v);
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
rpc::Value rpc_of_transfer(const transfer& x);
// Also accepts `next` as an Int (a position written as a number), read as its
// decimal text.
transfer transfer_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_trace(const trace& x);
trace trace_of_rpc(const rpc::Value& v);
using protocol::queue_list_of_rpc;
using protocol::rpc_of_queue_list;
}  // namespace out

}  // namespace q4::message_switch_core::protocol
