// What a call raises, in the form tests compare.
#pragma once

#include <string>
#include <utility>

#include "base/exn.h"

namespace q4::test {

// The message of the q4::Failure `f` raises, or "(no failure)" when it
// returns; other exceptions pass through.
template <class F>
std::string failure_of(F&& f) {
  try {
    (void)std::forward<F>(f)();
  } catch (const Failure& e) {
    return e.message();
  }
  return "(no failure)";
}

// The text (exn_text) of whatever `f` raises, or "no failure" when it returns.
template <class F>
std::string raised_text(F&& f) {
  try {
    (void)std::forward<F>(f)();
    return "no failure";
  } catch (...) {
    return current_exn_text();
  }
}

}  // namespace q4::test
