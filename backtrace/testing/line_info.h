// Whether this test program carries debug information, so that captured
// frames name files and lines (a build without it gives function names and
// offsets, with line 0). Tests skip their file-and-line checks without it.
#pragma once

#include <vector>

#include "backtrace/lib/backtrace.h"
#include "base/exn.h"

namespace q4::backtrace::testing {

[[gnu::noinline]] inline void raise_for_line_information() { throw Exn("Test.Line_information"); }

inline bool has_line_information() {
  try {
    raise_for_line_information();
  } catch (const Exn& e) {
    const std::vector<frame> frames = t::of_raise_point(e.raise_point(), my_name()).frames();
    return !frames.empty() && frames[0].line > 0;
  }
  return false;
}

}  // namespace q4::backtrace::testing
