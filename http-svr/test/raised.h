// The text of what a call raises.
#pragma once

#include <string>
#include <utility>

#include "base/exn.h"

namespace q4::http_svr::test {

// exn_text of the exception f raises, or "no failure".
template <class F>
std::string failure_of(F&& f) {
  try {
    (void)std::forward<F>(f)();
    return "no failure";
  } catch (...) {
    return current_exn_text();
  }
}

}  // namespace q4::http_svr::test
