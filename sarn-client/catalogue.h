// Every method value of the client as data, class by class in the order of
// the client record: for tests and tools. Constant; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "sarn-client/method.h"

namespace q4::client::detail {

struct class_methods {
  std::string_view cls;                  // the class's wire name: "VM"
  std::span<const method_entry> sync;    // the class record, create_from_record last
  std::span<const method_entry> async;   // the Async class record (empty for auth)
};

// The 64 classes.
std::span<const class_methods> catalogue();

}  // namespace q4::client::detail
