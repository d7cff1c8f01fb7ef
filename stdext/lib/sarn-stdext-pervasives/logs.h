// The logging front-end of the utility libraries.
//
// A `Source` names where a message comes from. Messages go to the logging
// front-end (spdlog), under a logger named after the source and cloned from
// the front-end's default logger; the logging core's `init_logs` routes the
// warnings and errors of those loggers into its own lines. Tests may replace
// the whole route with `set_reporter`.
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

// Installs `r` (nullptr restores the front-end route). Thread-safe.
void set_reporter(Reporter r) noexcept;

// Hands one message to the current reporter. Never throws. A fork made while
// another thread reports through the front end waits until that thread has
// written its line, so that the child can report at once.
void report(const Source& source, Level level, std::string_view message) noexcept;

inline void warn(const Source& source, std::string_view message) noexcept {
  report(source, Level::warning, message);
}

}  // namespace q4::logs
