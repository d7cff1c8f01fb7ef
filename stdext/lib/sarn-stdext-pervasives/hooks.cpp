#include <pthread.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"

namespace q4 {
namespace {

std::atomic<logs::Reporter> g_reporter{nullptr};
std::atomic<backtrace_hook::Recorder> g_recorder{nullptr};

spdlog::level::level_enum front_level(logs::Level level) {
  switch (level) {
    case logs::Level::debug: return spdlog::level::debug;
    case logs::Level::info: return spdlog::level::info;
    case logs::Level::warning: return spdlog::level::warn;
    case logs::Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Guards the front end's loggers, from the finding or making of a line's
// logger to the end of its writing, and through that every use of the front
// end's table of loggers and of its sink's lock after start-up. It needs no
// construction and is never destroyed, so that the fork handlers below can
// take it from load time on.
constinit std::mutex loggers_lock;
static_assert(std::is_trivially_destructible_v<std::mutex>, "the lock must outlive exit");

// A fork waits until no thread finds, makes or writes through a front-end
// logger, and the child finds the lock free (and the table's and the sink's
// own locks, taken after start-up only under this one): a child of a fork
// made while other threads report can report at once. Once the logging core
// is set up, the line goes through it and takes its locks under this one;
// the fork handlers take this one first, and no code of the logging path
// reports through the front end, so no thread waits for this lock while it
// holds one of theirs. The prepare
// handler still runs first, as the caller's: pthread_atfork runs the prepare
// handlers last registered first, and this registration comes last, by its
// constructor priority, after those of the logging path (101 to 103; see
// brel-idl/lib/debug.cpp).
[[gnu::constructor(104)]] void register_fork_handlers() {
  (void)::pthread_atfork([] { loggers_lock.lock(); }, [] { loggers_lock.unlock(); },
                         [] { loggers_lock.unlock(); });
}

// The front-end's logger named after the source: a clone of the default
// logger, so that it shares the default logger's route into the logging core.
// Under loggers_lock.
std::shared_ptr<spdlog::logger> front_logger(const char* name) {
  if (auto l = spdlog::get(name)) return l;
  auto l = spdlog::default_logger()->clone(name);
  spdlog::register_logger(l);
  return l;
}

void front_end_reporter(const logs::Source& source, logs::Level level, std::string_view message) noexcept {
  try {
    std::lock_guard<std::mutex> guard(loggers_lock);
    front_logger(source.name)->log(front_level(level), "{}", message);
  } catch (...) {
  }
}

}  // namespace

void logs::set_reporter(Reporter r) noexcept { g_reporter.store(r); }

void logs::report(const Source& source, Level level, std::string_view message) noexcept {
  Reporter r = g_reporter.load();
  (r ? r : front_end_reporter)(source, level, message);
}

void backtrace_hook::set_recorder(Recorder r) noexcept { g_recorder.store(r); }

void backtrace_hook::is_important(const std::exception_ptr& e) noexcept {
  if (Recorder r = g_recorder.load()) r(e);
}

}  // namespace q4
