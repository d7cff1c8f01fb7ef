#include "stdext/lib/sarn-stdext-threads/alarm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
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

void run_detached(std::function<void()> f) {
  std::thread([f = std::move(f)] {
    try {
      f();
    } catch (...) {
      logs::report(kLog, logs::Level::debug, "alarm function raised: " + current_exn_text());
    }
  }).detach();
}

void close_pipe(t& s) {
  ::close(s.pipe->write_end);
  ::close(s.pipe->read_end);
  s.pipe.reset();
}

// Returns the time of the next entry, or nothing once the state is empty and
// its pipe closed.
std::optional<double> run_due(t& s) {
  std::lock_guard g(s.lock);
  double n = now();
  while (!s.entries.empty() && s.entries.front().first <= n) {
    auto f = std::move(s.entries.front().second);
    s.entries.pop_front();
    run_detached(std::move(f));
  }
  if (s.entries.empty()) {
    close_pipe(s);
    return std::nullopt;
  }
  return s.entries.front().first;
}

void watch(const std::shared_ptr<t>& state) {
  int read_end;
  {
    std::lock_guard g(state->lock);
    read_end = state->pipe->read_end;
  }
  try {
    for (;;) {
      char buf[64];
      while (::read(read_end, buf, sizeof buf) > 0) {
      }
      auto next = run_due(*state);
      if (!next) return;
      double wait = *next - now();
      if (wait > 0) {
        pollfd p{read_end, POLLIN, 0};
        ::poll(&p, 1, unixext::poll_timeout(wait, "Threadext.Alarm.watch"));
      }
    }
  } catch (...) {
    logs::warn(kLog, "alarm watcher failed: " + current_exn_text());
    std::lock_guard g(state->lock);
    if (state->pipe) close_pipe(*state);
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
