// Bursts of records to a logger at /dev/log, through the system-log binding
// beside syslog(3): the time the senders take, and the share of the records
// the logger gets. Each burst runs in a child with a private /dev and network
// namespace (so neither touches the machine's logger, and the datagram queue
// length is the row's); the logger reads in a process of its own at a
// real-time priority, the senders run at a lower one. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/time_ratios.h"
#include "brel-idl/lib/syslog.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace {

struct Shape {
  bool stream;
  int queue;  // datagram: the logger's queue length
  int threads;
  int per_thread;
  long work_us;  // the logger's busy time on each record
};

constexpr Shape kShapes[] = {
    {true, 0, 4, 2000, 10},
    {false, 512, 4, 2000, 50},
    {false, 10, 200, 2, 100},
};

// What a child reports: the senders' time, and the records the logger took
// before the closing one.
struct Figures {
  double seconds = -1;
  long delivered = -1;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The logger: counts the records up to "end" and writes the count to `out`.
[[noreturn]] void take(const Shape& s, q4::unixext::Fd rx, int out) {
  const timeval patience{30, 0};
  long delivered = 0;
  auto one = [&](std::string_view r) {
    const std::int64_t end = now_ns() + s.work_us * 1000;
    while (now_ns() < end) {
    }
    if (r.ends_with(": end")) return false;
    delivered += !r.ends_with(" log records lost");
    return true;
  };
  if (s.stream) {
    const q4::unixext::Fd c(::accept4(rx.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string bytes;
    char buf[65536];
    bool more = true;
    for (ssize_t n; more && (n = ::read(c.get(), buf, sizeof buf)) > 0;) {
      bytes.append(buf, static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (std::size_t end; more && (end = bytes.find('\0', at)) != std::string::npos; at = end + 1)
        more = one(std::string_view(bytes).substr(at, end - at));
      bytes.erase(0, at);
    }
  } else {
    ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buf[4096];
    for (ssize_t n; (n = ::recv(rx.get(), buf, sizeof buf, 0)) > 0;)
      if (!one(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  (void)!::write(out, &delivered, sizeof delivered);
  ::_exit(0);
}

[[noreturn]] void report(int out, const Figures& f) {
  (void)!::write(out, &f, sizeof f);
  ::_exit(0);
}

// One burst in a world of its own; writes its Figures to `out`.
[[noreturn]] void burst(const Shape& s, bool binding, int out) {
  Figures f;
  auto give = [&] { report(out, f); };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
    give();
  if (s.queue > 0) {
    const q4::unixext::Fd sysctl(::open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC));
    const std::string value = std::to_string(s.queue);
    if (!sysctl || ::write(sysctl.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) give();
  }
  q4::unixext::Fd rx = s.stream ? q4::unixext::unix_listen("/dev/log", 8) : q4::unixext::unix_datagram("/dev/log");
  int counts[2];
  if (::pipe2(counts, O_CLOEXEC) != 0) give();
  const pid_t logger = ::fork();
  if (logger == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sched_param first{1};
    (void)::sched_setscheduler(0, SCHED_FIFO, &first);
    take(s, std::move(rx), counts[1]);
  }
  rx.reset();
  ::close(counts[1]);
  ::setpriority(PRIO_PROCESS, 0, 10);
  q4::syslog::set_log_path("/dev/log");
  const std::string padding(s.stream ? 900 : 100, 'p');
  std::latch start(s.threads + 1);
  std::vector<std::thread> senders;
  for (int t = 0; t < s.threads; ++t)
    senders.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < s.per_thread; ++i) {
        const std::string line = "t" + std::to_string(t) + " r" + std::to_string(i) + " " + padding;
        if (binding)
          q4::syslog::stub_syslog(q4::syslog::facility::daemon, q4::syslog::level::info, line);
        else
          ::syslog(LOG_DAEMON | LOG_INFO, "%s", line.c_str());
      }
    });
  start.arrive_and_wait();
  const std::int64_t t0 = now_ns();
  for (auto& t : senders) t.join();
  f.seconds = static_cast<double>(now_ns() - t0) / 1e9;
  if (binding)
    q4::syslog::stub_syslog(q4::syslog::facility::daemon, q4::syslog::level::info, "end");
  else
    ::syslog(LOG_DAEMON | LOG_INFO, "%s", "end");
  if (::read(counts[0], &f.delivered, sizeof f.delivered) != sizeof f.delivered) f.delivered = -1;
  ::waitpid(logger, nullptr, 0);
  report(out, f);
}

Figures run(const Shape& s, bool binding) {
  int fds[2];
  Figures f;
  if (::pipe2(fds, O_CLOEXEC) != 0) return f;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    burst(s, binding, fds[1]);
  }
  ::close(fds[1]);
  if (::read(fds[0], &f, sizeof f) != sizeof f) f = Figures{};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

void bm_burst(benchmark::State& state, const Shape& s, bool binding) {
  long delivered = 0, sent = 0;
  for (auto _ : state) {
    const Figures f = run(s, binding);
    if (f.seconds < 0 || f.delivered < 0) {
      state.SkipWithError("no private /dev and network namespace (needs root)");
      return;
    }
    state.SetIterationTime(f.seconds);
    delivered += f.delivered;
    sent += static_cast<long>(s.threads) * s.per_thread;
  }
  state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(sent);
}

void register_all() {
  const char* names[] = {"stream_4x2000_10us", "queue512_4x2000_50us", "queue10_200x2_100us"};
  for (std::size_t i = 0; i < std::size(kShapes); ++i)
    for (const bool binding : {true, false})
      benchmark::RegisterBenchmark((std::string(binding ? "binding/" : "syslog3/") + names[i]).c_str(), bm_burst,
                                   kShapes[i], binding)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return q4::bench::run_with_ratios(
      argc, argv,
      {{"stream 4x2000: binding / syslog(3)", "binding/stream_4x2000_10us", "syslog3/stream_4x2000_10us", "no target"},
       {"queue 512 4x2000: binding / syslog(3)", "binding/queue512_4x2000_50us", "syslog3/queue512_4x2000_50us",
        "no target"},
       {"queue 10 200x2: binding / syslog(3)", "binding/queue10_200x2_100us", "syslog3/queue10_200x2_100us",
        "no target"}});
}
