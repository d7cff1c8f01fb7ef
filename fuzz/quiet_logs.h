// Log lines of the code under test are dropped rather than sent to the
// system log: a fuzz run logs a failure for most inputs.
#pragma once

#include <string_view>

#include "brel-idl/lib/debug.h"

namespace q4::fuzz {

inline void discard_line(debug::facility, debug::level, std::string_view) {}

// Call from LLVMFuzzerInitialize.
inline void quiet_logs() { debug::set_line_writer(discard_line); }

}  // namespace q4::fuzz
