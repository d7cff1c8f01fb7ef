// The logging front-end of the utility libraries.
//
// A `Source` names where a message comes from. Messages go to one
// process-wide reporter; the logging core installs its own at start-up
// (`set_reporter`) so that warnings and errors land in its logger. Until then
// messages at warning level and above are written to standard error and
// lower levels are dropped.
#pragma once

#include <string_view>

namespace q4::logs {

enum class Level { debug, info, warning, error };

struct Source {
  const char* name;
  const char* doc;
};

// Called for every message; must not throw. Runs on the thread that logs.
using Reporter = void (*)(const Source& source, Level level, std::string_view message) noexcept;

// Installs `r` (nullptr restores the standard-error default). Thread-safe.
void set_reporter(Reporter r) noexcept;

// Hands one message to the current reporter. Never throws.
void report(const Source& source, Level level, std::string_view message) noexcept;

inline void warn(const Source& source, std::string_view message) noexcept {
  report(source, Level::warning, message);
}

}  // namespace q4::logs
