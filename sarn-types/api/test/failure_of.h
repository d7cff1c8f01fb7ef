// The message of the q4::Failure a call throws, or "<no failure>".
#pragma once

#include <string>
#include <utility>

#include "base/exn.h"

namespace q4::api::testing {

template <class F>
std::string failure_of(F&& f) {
  try {
    (void)std::forward<F>(f)();
  } catch (const Failure& e) {
    return e.message();
  }
  return "<no failure>";
}

}  // namespace q4::api::testing
