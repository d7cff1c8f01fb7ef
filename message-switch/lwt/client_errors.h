// Texts of the message-switch clients' errors, shared by the thread-based
// client and the generic client and server.
#pragma once

#include <string>

#include "message-switch/core/connection.h"

namespace q4::message_switch_core::client_errors {

// "Timeout", "Failed to read response from the message-switch", "Received an
// unexpected failure from the message-switch", "The queue <q> has been
// deleted", or the text of a Msg.
std::string pp_error(const Message_switch& e);

// Ok passes unchanged; an error becomes Msg of its text.
template <class T>
Rpc_result<T> error_to_msg(Rpc_result<T> r) {
  if (r) return r;
  return tl::unexpected(Message_switch{error::Msg{pp_error(r.error())}});
}

}  // namespace q4::message_switch_core::client_errors
