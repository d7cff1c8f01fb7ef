/*
 * Gives each error value its text by visiting the variant with one overload per case, so a case
 * added to `Message_switch` without an overload here stops the build instead of going without a
 * text.
 */
#include "message-switch/core/errors.h"

namespace q4::message_switch_core {

std::string pp_error(const Message_switch& e) {
  struct Print {
    std::string operator()(const error::Failed_to_read_response&) const {
      return "Failed to read response from the message-switch";
    }
    std::string operator()(const error::Unsuccessful_response&) const {
      return "Received an unexpected failure from the message-switch";
    }
    std::string operator()(const error::Timeout&) const { return "Timeout"; }
    std::string operator()(const error::Queue_deleted& q) const { return "The queue " + q.queue + " has been deleted"; }
    std::string operator()(const error::Msg& m) const { return m.text; }
  };
  return std::visit(Print{}, e);
}

}  // namespace q4::message_switch_core
