#include <atomic>
#include <cstdio>
#include <string>

#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"

namespace q4 {
namespace {

std::atomic<logs::Reporter> g_reporter{nullptr};
std::atomic<backtrace_hook::Recorder> g_recorder{nullptr};

void stderr_reporter(const logs::Source& source, logs::Level level, std::string_view message) noexcept {
  if (level < logs::Level::warning) return;
  try {
    std::string line = std::string(source.name) + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace

void logs::set_reporter(Reporter r) noexcept { g_reporter.store(r); }

void logs::report(const Source& source, Level level, std::string_view message) noexcept {
  Reporter r = g_reporter.load();
  (r ? r : stderr_reporter)(source, level, message);
}

void backtrace_hook::set_recorder(Recorder r) noexcept { g_recorder.store(r); }

void backtrace_hook::is_important(const std::exception_ptr& e) noexcept {
  if (Recorder r = g_recorder.load()) r(e);
}

}  // namespace q4
