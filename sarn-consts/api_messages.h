// The catalogue of the management API's alerts: one constant per alert
// (generated from sarn-types/schema/alerts.api; `catalogue()` lists them in
// registration order) and the process-wide list of registered alerts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace q4::api_messages {

// An alert: its name and priority, as the API's messages carry them. The
// name of every alert given out here (constants, addMessage, message_list)
// stays valid for the rest of the process.
struct Alert {
  std::string_view name;
  std::int64_t priority;
  bool operator==(const Alert&) const = default;
};

// Registers the alert (name, priority) at the head of the list and returns
// it; the name is copied into storage that is never freed. Checks nothing:
// not the name's form, not the priority's range, not whether the name is
// already registered. Thread-safe.
Alert addMessage(std::string_view name, std::int64_t priority);

// Every registered alert, the most recently registered first: the alerts
// of `catalogue()` in reverse order, after any that callers registered since.
// Thread-safe.
std::vector<Alert> message_list();

// Builds the list of the catalogue's alerts, if nothing has yet. Call from
// main at start-up; the first use of the list does the same.
void init();

}  // namespace q4::api_messages

#include "sarn-consts/gen/api_messages.h"  // the alert constants and catalogue()
