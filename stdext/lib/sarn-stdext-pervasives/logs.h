// The logging front-end of the utility libraries.
//
// A `Source` names where a message comes from. Messages go to the logging
// front-end (spdlog), under a logger named after the source and cloned from
// the front-end's default logger, which prints them on standard output; the
// logging core's `init_logs` routes the warnings and errors of those loggers
// into its own lines instead. Tests may replace the whole route with
// `set_reporter`.
#pragma once

#include <functional>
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

// Hands one message to the current reporter. Never throws. Through the front
// end, the line is formatted under the front end's lock and written once it
// is released, each line whole and after any other thread's: a fork made
// while another thread reports waits only for the formatting (never for a
// line being written, to a pipe nobody reads, say), and the child can report
// at once; a report below its logger's level writes nothing and waits for no
// line. The line writer may fork or report (a report made while writing the
// line of a report itself made so is dropped, so a writer that reports on
// every line ends). On standard output (before `init_logs`), the line comes
// after what the calling thread wrote before it through stdio's `stdout`
// (which it flushes), inside no stdio call's output, and waits for room on a
// non-blocking descriptor instead of losing its rest; it is dropped when
// descriptor 1 is closed.
void report(const Source& source, Level level, std::string_view message) noexcept;

// For the front end's sinks: `write` runs on the calling thread once the
// report being made has released the front end's lock, after the writes
// handed over before it; at once outside a report (a direct use of the
// front end). What `write` raises is dropped.
void defer_write(std::function<void()> write);

inline void warn(const Source& source, std::string_view message) noexcept {
  report(source, Level::warning, message);
}

}  // namespace q4::logs
