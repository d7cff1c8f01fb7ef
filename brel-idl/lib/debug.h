// The logging core: named loggers writing one syslog record per line.
//
// A line reads "[<time><level word>|<host>|<thread id> <thread name>|<task>|
// <logger>] <message>", the level word right-aligned in five characters and the
// time field empty except on audit lines and on the standard-output echo.
// Lines are dropped by a level threshold and by a table of disabled (logger
// name, level) pairs; audit lines bypass both and go to facility local6.
//
// Every operation may be called from any thread. Each piece of process-wide
// state has its own lock and no two are ever held together; no lock is held
// while a line is written. A fork waits until no other thread holds a lock of
// the logging path, so that the child can log at once, and never for a line
// being written (see debug.cpp).
// Logging raises nothing of its own, except that a failure to read the host
// name (Unix_error) passes out of the logging call that needed it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backtrace/lib/backtrace.h"
#include "brel-idl/lib/syslog.h"

#define Q4_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace q4::debug {

using syslog::facility;
using syslog::level;

// The optional raw flag of `audit`: `raw` writes the message alone.
enum class audit_form { header, raw };

// A named logger. Formats are printf formats, checked by the compiler; they
// are formatted before the line is filtered, so arguments are always used.
class Logger {
 public:
  // Adds `name` to the set of logger names (see get_all_debug_keys).
  explicit Logger(std::string name);

  const std::string& name() const noexcept { return name_; }

  void debug(const char* fmt, ...) const Q4_PRINTF(2, 3);
  void warn(const char* fmt, ...) const Q4_PRINTF(2, 3);
  void info(const char* fmt, ...) const Q4_PRINTF(2, 3);
  void error(const char* fmt, ...) const Q4_PRINTF(2, 3);
  // As debug("%s", message): the message up to its first NUL byte.
  void debug_text(std::string_view message) const;
  // As debug_text, except that the line is held back: it is written when the
  // calling thread next writes a line (just before that line) or calls
  // write_held_line, whichever comes first, so that its place among the
  // thread's lines is kept. The echo on standard output is not held. A
  // thread holds at most one line: holding another writes the first.
  void debug_text_held(std::string_view message) const;

  // Writes an audit line (timed header, word "audit"; the message alone when
  // `raw`) to facility local6 at level info whatever the filters, the echo
  // flag and the process facility say, and returns the line.
  std::string audit(const char* fmt, ...) const Q4_PRINTF(2, 3);
  std::string audit(audit_form form, const char* fmt, ...) const Q4_PRINTF(3, 4);

  // Logs, at debug level and on one line, the escaped text of the backtrace of
  // the exception being handled (empty outside a handler).
  void log_backtrace() const;

  // Runs `f`; an exception out of it is logged with its backtrace at debug
  // level (logger name "backtrace") and swallowed.
  template <class F>
  void log_and_ignore_exn(F&& f) const;

 private:
  void output(level l, const char* word, const char* fmt, va_list args) const;
  std::string name_;
};

// The logger of the given name.
Logger Make(std::string name);

// Writes the line the calling thread holds back, if any (see
// Logger::debug_text_held).
void write_held_line();

// --- Settings ---------------------------------------------------------------

void set_level(level l);
// Threshold back to debug, disabled table emptied.
void reset_levels();
// Without a level: the pairs for debug, info, warning and error.
void disable(const std::string& name, std::optional<level> l = std::nullopt);
void enable(const std::string& name, std::optional<level> l = std::nullopt);
// Single-pair changes (adding a present pair or removing an absent one changes
// nothing).
void add_to_stoplist(const std::string& name, level l);
void remove_from_stoplist(const std::string& name, level l);
std::vector<std::pair<std::string, level>> disabled_modules();
// True when `l` is less severe than the threshold, or (name, l) is disabled.
bool is_disabled(const std::string& name, level l);

void set_facility(facility f);
facility get_facility();
// Also print every line, with its time field, on standard output.
void log_to_stdout();
// Every logger name made so far, in descending byte order.
std::vector<std::string> get_all_debug_keys();
// The next line reads the host name again.
void invalidate_hostname_cache();

// Routes the reports of the logging front-end (spdlog) into `output_log`
// under the reporting logger's name, and sets the front-end's level to
// warning for every logger, so that its info and debug reports are dropped
// before they get here. Covers the front-end's default logger and every
// logger registered with it at the time of the call; loggers made later
// should be clones of the default logger, which share its route. A report
// through `logs::report` reaches `output_log` once the front end's lock is
// released (see stdext's logs.h). Call once at start-up.
void init_logs();

// --- Lower-level operations ---------------------------------------------------

// The line text; see the top of this file.
std::string format(bool include_time, std::string_view name, std::string_view word, std::string_view message);
// "%d%.2d%.2dT%.2d:%.2d:%.2d.%.3dZ|" in UTC for now, or for the given time.
std::string gettimestring();
std::string gettimestring_of(std::int64_t seconds, std::int64_t nanoseconds);
// The platform id of the calling thread; in a child of fork, the child's own.
std::int64_t get_thread_id() noexcept;
// Filters, optionally echoes, and writes one line under the current facility.
void output_log(const std::string& name, level l, std::string_view word, std::string_view message);
// Logs "Raised <exception text>" and one line per line of the exception's
// recorded backtrace under the logger name "backtrace". `recorded` is used
// when the calling thread has no backtrace table.
void log_backtrace_exn(const std::exception_ptr& e, level l = level::error, std::string_view word = "error",
                       const backtrace::t* recorded = nullptr);
void log_backtrace(const std::exception_ptr& e, const backtrace::t& recorded);
// The pieces of `s` between occurrences of `c`: n occurrences give n+1 pieces.
std::vector<std::string> split_c(char c, std::string_view s);

// Where lines are written: stub_syslog unless replaced. Tests install their
// own to see the exact bytes; nullptr restores stub_syslog. The writer is
// called by the thread that logs, with whole lines, from several threads at
// once, and under no lock of the logging path: it may block, fork, log, or
// report through the utility libraries' front end (a front-end report it
// makes while writing the line of a report itself made so is dropped).
using line_writer = void (*)(facility, level, std::string_view);
void set_line_writer(line_writer writer) noexcept;

// --- Per-thread task and thread names ------------------------------------------

namespace detail {
void push_task(std::string task);
void pop_task() noexcept;
void push_thread_name(std::string name);
void pop_thread_name() noexcept;
std::string exn_printed(const std::exception_ptr& e);

struct pop_on_exit {
  void (*pop)() noexcept;
  ~pop_on_exit() { pop(); }
};
}  // namespace detail

// Runs `f` with `task` as the calling thread's task; an exception out of `f`
// is logged (logger "backtrace", level error: "<task> failed with exception
// <text>", then its backtrace) after the task is removed, and rethrown.
template <class F>
auto with_thread_associated(std::string task, F&& f) -> std::invoke_result_t<F&> {
  std::string name = task;
  auto result = [&] {
    detail::push_task(std::move(task));
    detail::pop_on_exit pop{&detail::pop_task};
    return backtrace::with_backtraces(f);
  }();
  if (!result) {
    const backtrace::raised& r = result.error();
    output_log("backtrace", level::error, "error",
               name + " failed with exception " + detail::exn_printed(r.exn));
    log_backtrace_exn(r.exn, level::error, "error", &r.backtrace);
    std::rethrow_exception(r.exn);
  }
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(*result);
}

// Runs `f` with `name` as the calling thread's name; nothing is logged.
template <class F>
auto with_thread_named(std::string name, F&& f) -> std::invoke_result_t<F&> {
  detail::push_thread_name(std::move(name));
  detail::pop_on_exit pop{&detail::pop_thread_name};
  try {
    return f();
  } catch (...) {
    backtrace::is_important(std::current_exception());
    throw;
  }
}

template <class F>
void Logger::log_and_ignore_exn(F&& f) const {
  try {
    f();
  } catch (...) {
    log_backtrace_exn(std::current_exception(), level::debug, "debug");
  }
}

}  // namespace q4::debug
