#include "stdext/lib/sarn-stdext-threads/alarm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-pervasives/logs.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::threadext::alarm {
namespace {

const logs::Source kLog{"threadext", "thread helpers"};

double now() { return static_cast<double>(std::time(nullptr)); }

struct Pipe {
  int read_end;
  int write_end;
};

}  // namespace

class t {
 public:
  mutable std::mutex lock;
  std::list<std::pair<double, std::function<void()>>> entries;  // by time, earliest first
  std::optional<Pipe> pipe;                                      // open exactly while watched
};

namespace {

// Runs f in a platform thread of its own. When the thread cannot be made, f
// is left as it was and the error's text given.
std::optional<std::string> run_detached(std::function<void()>& f) {
  auto work = std::make_shared<std::function<void()>>(std::move(f));
  try {
    std::thread([work] {
      try {
        (*work)();
      } catch (...) {
        logs::report(kLog, logs::Level::debug, "alarm function raised: " + current_exn_text());
      }
    }).detach();
    return std::nullopt;
  } catch (...) {
    f = std::move(*work);
    return current_exn_text();
  }
}

void close_pipe(t& s) {
  ::close(s.pipe->write_end);
  ::close(s.pipe->read_end);
  s.pipe.reset();
}

struct Round {
  std::optional<double> next;              // the first entry's time; none once the pipe is closed
  std::optional<std::string> start_error;  // a due function kept back: its thread could not be made
};

// Starts the due entries in order. An entry whose thread cannot be made stays
// first in the list, with those after it; the state is left watched.
Round run_due(t& s) {
  std::lock_guard g(s.lock);
  Round round;
  double n = now();
  while (!s.entries.empty() && s.entries.front().first <= n) {
    round.start_error = run_detached(s.entries.front().second);
    if (round.start_error) break;
    s.entries.pop_front();
  }
  if (s.entries.empty()) {
    close_pipe(s);
    return round;
  }
  round.next = s.entries.front().first;
  return round;
}

// Between two rounds that failed, the watcher waits this long (or until a
// registration wakes it).
constexpr double kRetryPause = 1;

void watch(const std::shared_ptr<t>& state) {
  int read_end;
  {
    std::lock_guard g(state->lock);
    read_end = state->pipe->read_end;
  }
  bool failing = false;  // the last round failed, and said so in the log
  for (;;) {
    double wait = kRetryPause;
    try {
      char buf[64];
      while (::read(read_end, buf, sizeof buf) > 0) {
      }
      const Round round = run_due(*state);
      if (!round.next) return;
      if (round.start_error && !failing)
        logs::warn(kLog, "alarm function could not start, retrying: " + *round.start_error);
      failing = round.start_error.has_value();
      if (!failing) wait = *round.next - now();
    } catch (...) {
      // The entries stay listed; they are tried again after the pause.
      if (!failing) logs::warn(kLog, "alarm watcher round failed, retrying: " + current_exn_text());
      failing = true;
    }
    if (wait > 0) {
      pollfd p{read_end, POLLIN, 0};
      ::poll(&p, 1, unixext::poll_timeout(wait, "Threadext.Alarm.watch"));
    }
  }
}

}  // namespace

std::shared_ptr<t> create() { return std::make_shared<t>(); }

const std::shared_ptr<t>& default_state() {
  static const auto* state = new std::shared_ptr<t>(create());
  return *state;
}

void register_(const std::shared_ptr<t>& state, double time, std::function<void()> f) {
  unixext::wait_time(time, "Threadext.Alarm.register");
  std::lock_guard g(state->lock);
  auto at = state->entries.begin();
  while (at != state->entries.end() && at->first < time) ++at;
  auto entry = state->entries.emplace(at, time, std::move(f));
  if (state->pipe) {
    // A full pipe already holds a wake-up, so EAGAIN is no loss.
    [[maybe_unused]] auto n = ::write(state->pipe->write_end, "X", 1);
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    state->entries.erase(entry);
    throw Unix_error(err, "pipe", "");
  }
  state->pipe = Pipe{fds[0], fds[1]};
  try {
    std::thread(watch, state).detach();
  } catch (...) {
    close_pipe(*state);
    state->entries.erase(entry);
    throw;
  }
}

void register_(double time, std::function<void()> f) { register_(default_state(), time, std::move(f)); }

bool watching(const t& state) {
  std::lock_guard g(state.lock);
  return state.pipe.has_value();
}

}  // namespace q4::threadext::alarm
