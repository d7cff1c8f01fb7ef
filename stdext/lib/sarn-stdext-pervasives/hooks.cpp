#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string>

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

// The front-end's logger named after the source: a clone of the default
// logger, so that it shares the default logger's route into the logging core.
std::shared_ptr<spdlog::logger> front_logger(const char* name) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (auto l = spdlog::get(name)) return l;
  auto l = spdlog::default_logger()->clone(name);
  spdlog::register_logger(l);
  return l;
}

void front_end_reporter(const logs::Source& source, logs::Level level, std::string_view message) noexcept {
  try {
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
