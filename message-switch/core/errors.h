// The error values of the message-switch exchange, clients and servers, and
// their texts.
#pragma once

#include <string>
#include <variant>

#include <tl/expected.hpp>

namespace q4::message_switch_core {

// The cases carried by the error `Message_switch`.
namespace error {
struct Failed_to_read_response {
  bool operator==(const Failed_to_read_response&) const = default;
};
struct Unsuccessful_response {
  bool operator==(const Unsuccessful_response&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
struct Queue_deleted {
  std::string queue;
  bool operator==(const Queue_deleted&) const = default;
};
struct Msg {
  std::string text;
  bool operator==(const Msg&) const = default;
};
}  // namespace error
using Message_switch = std::variant<error::Failed_to_read_response, error::Unsuccessful_response, error::Timeout,
                                    error::Queue_deleted, error::Msg>;

template <class T>
using Rpc_result = tl::expected<T, Message_switch>;

// The clients' texts: "Timeout", "Failed to read response from the
// message-switch", "Received an unexpected failure from the message-switch",
// "The queue <q> has been deleted", or the text of a Msg.
std::string pp_error(const Message_switch& e);

// Ok passes unchanged; an error becomes Msg of its text.
template <class T>
Rpc_result<T> error_to_msg(Rpc_result<T> r) {
  if (r) return r;
  return tl::unexpected(Message_switch{error::Msg{pp_error(r.error())}});
}

}  // namespace q4::message_switch_core
