#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The locks of the front end. They need no construction and are never
// destroyed, so that the fork handlers below can use them from load time on.
//
// loggers_lock guards the front end's loggers, from the finding or making of
// a report's logger to the end of its sinks' work, and through that every use
// of the front end's table of loggers and of its sinks after start-up. The
// front end's own sinks (standard output, below, and the logging core's route,
// brel-idl/lib/debug_frontend.cpp) only format or copy the line under it and
// hand its writing to `defer_write`, so that it is held for no call that can
// block: a report below its logger's level takes it only to find the logger.
constinit std::mutex loggers_lock;
// Guards the standard-output sink's formatter: held to format one line, and
// for nothing else.
constinit std::mutex format_lock;
static_assert(std::is_trivially_destructible_v<std::mutex>, "the locks must outlive exit");
// Set under loggers_lock as the process exits, before the front end's table of
// loggers (and the loggers in it) is destroyed: a report made after that, by a
// thread still running or by a destructor that runs later, is dropped instead
// of reaching loggers that are gone.
constinit bool loggers_closed = false;

// What the calling thread is doing in the front end: the writes its report's
// sinks handed over (while it holds loggers_lock), and how many of its reports
// are writing their lines (a line writer that reports runs inside one).
struct reporting_state {
  std::vector<std::function<void()>>* pending = nullptr;
  int writing = 0;
};
thread_local reporting_state reporting;

// Writes all of `text` on descriptor 1; on a non-blocking descriptor, waits
// for room as a blocking one would (its flags are shared with other
// processes, so they are left as they are). What the descriptor refuses
// (closed, a reader gone) drops the rest.
void write_all_stdout(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 ? errno != EINTR : (room.revents & POLLNVAL) != 0) return;
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// Writes `text` on standard output under the lock of stdio's `stdout`, once
// the stream's pending output is out: the line follows whatever the calling
// thread wrote there before (through std::cout too, while it is synchronised
// with stdio), and no other front-end line and no stdio call of the program's
// comes out inside it, nor it inside theirs. The stream's lock is taken by no
// fork handler nor the exit handler below, and the C library makes it anew in
// a child of fork, so it may be held while the write waits for a reader.
void write_stdout(std::string_view text) noexcept {
  const int saved_errno = errno;
  ::flockfile(stdout);
  if (::__fpending(stdout) > 0) (void)::fflush_unlocked(stdout);
  write_all_stdout(text);
  ::funlockfile(stdout);
  errno = saved_errno;
}

// The front end's standard-output sink, in place of the front end's own
// (which writes under a lock of its own that a fork could leave held in the
// child): the same pattern and the same colours on a colour terminal. The line
// is formatted at once and written by `defer_write`.
class stdout_sink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    {
      const std::lock_guard<std::mutex> guard(format_lock);
      msg.color_range_start = msg.color_range_end = 0;
      formatter_->format(msg, formatted);
    }
    std::string line;
    const std::string_view all(formatted.data(), formatted.size());
    if (colour_ && msg.color_range_end > msg.color_range_start) {
      line.append(all.substr(0, msg.color_range_start));
      line.append(colour_of(msg.level));
      line.append(all.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      line.append("\033[m");
      line.append(all.substr(msg.color_range_end));
    } else {
      line.assign(all);
    }
    logs::defer_write([line = std::move(line)] { write_stdout(line); });
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    const std::lock_guard<std::mutex> guard(format_lock);
    formatter_ = std::move(formatter);
  }

 private:
  static std::string_view colour_of(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      case spdlog::level::critical: return "\033[1m\033[41m";
      default: return "\033[m";
    }
  }
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();  // guarded by format_lock
  const bool colour_ = spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal();
};

// A fork waits until no thread finds, makes or runs the sinks of a front-end
// logger, and the child finds those locks free (and the table's own lock,
// taken after start-up only under loggers_lock), as it finds the lock of
// stdio's `stdout`: a child of a fork made while other threads report can
// report at once. No fork waits for a line being written: the writing holds
// none of the locks the handlers take. Once the logging core is set up, the
// line goes through it after loggers_lock is released, so no lock of the
// logging path is taken under this one. The prepare handler still runs first, as the caller's:
// pthread_atfork runs the prepare handlers last registered first, and this
// registration comes last, by its constructor priority, after those of the
// logging path (101 to 103; see brel-idl/lib/debug.cpp).
//
// The front end's default logger (and so every logger cloned from it) writes
// through stdout_sink from load time on, before any thread can report.
void hold_front_end() noexcept {
  loggers_lock.lock();
  format_lock.lock();
}
void release_front_end() noexcept {
  format_lock.unlock();
  loggers_lock.unlock();
}

[[gnu::constructor(104)]] void register_fork_handlers() {
  (void)::pthread_atfork(hold_front_end, release_front_end, release_front_end);
  try {
    for (auto& sink : spdlog::default_logger()->sinks())
      if (std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sink))
        sink = std::make_shared<stdout_sink>();
  } catch (...) {
  }
  // Registered once the table of loggers is made (by default_logger above),
  // so run at exit before that table is destroyed.
  (void)std::atexit([] {
    const std::lock_guard<std::mutex> guard(loggers_lock);
    loggers_closed = true;
  });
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

// The report's logger runs its sinks under loggers_lock; the writes they hand
// over run after it is released, in order. A report made while the thread
// runs the sinks of another (a sink of the program's that reports) is dropped,
// as it would wait for the lock its thread holds; so is one made while the
// thread writes the line of a report itself made while writing one (a line
// writer that reports on every line), which would never end.
void front_end_reporter(const logs::Source& source, logs::Level level, std::string_view message) noexcept {
  reporting_state& r = reporting;
  if (r.pending != nullptr || r.writing > 1) return;
  std::vector<std::function<void()>> writes;
  try {
    const std::lock_guard<std::mutex> guard(loggers_lock);
    if (loggers_closed) return;
    r.pending = &writes;
    struct done {
      reporting_state& r;
      ~done() { r.pending = nullptr; }
    } on_exit{r};
    front_logger(source.name)->log(front_level(level), "{}", message);
  } catch (...) {
  }
  ++r.writing;
  for (auto& write : writes) {
    try {
      write();
    } catch (...) {
    }
  }
  --r.writing;
}

}  // namespace

void logs::set_reporter(Reporter r) noexcept { g_reporter.store(r); }

void logs::report(const Source& source, Level level, std::string_view message) noexcept {
  Reporter r = g_reporter.load();
  (r ? r : front_end_reporter)(source, level, message);
}

void logs::defer_write(std::function<void()> write) {
  if (std::vector<std::function<void()>>* pending = reporting.pending) {
    pending->push_back(std::move(write));
    return;
  }
  try {
    write();
  } catch (...) {
  }
}

void backtrace_hook::set_recorder(Recorder r) noexcept { g_recorder.store(r); }

void backtrace_hook::is_important(const std::exception_ptr& e) noexcept {
  if (Recorder r = g_recorder.load()) r(e);
}

}  // namespace q4
