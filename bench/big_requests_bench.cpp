// The daemon's memory and CPU under large requests on its Unix-domain
// socket, measured side by side in one run for the daemon as built ("trim")
// and for the same binary with malloc_trim made a no-op by a preloaded shim
// ("no trim"; the shim is built with this program), and, with --against,
// for another daemon ("other"), each taking its turn.
//
// Rounds: for each connection count, a fresh daemon takes that many
// connections at once, each sending a body of B bytes (16 MiB - 1 unless
// --body=B), while one client makes an ordinary call every 50 ms. Prints the
// daemon's resident memory at start, its peak (VmHWM: the round's own, as the
// daemon is fresh) during the connections, and its resident memory once they
// have closed: 2 s later, and once the connection threads have ended (the
// idle-thread timeout, 60 s by default), with the ordinary calls answered.
//
// Calls: for an ordinary call and for calls of 64 KiB + 1 (the smallest body
// over the ordinary size), 300 KiB, 1 MiB and 4 MiB (get_version with one
// string parameter), runs of calls made one at a time and by 2, 4 and 16
// clients at once (each client its share, one call after another, after one
// call each that is not counted): the daemon's CPU (user + system) and minor
// page faults per call, its own peak during the run (VmHWM reset before it),
// and its resident memory at the run's end and 2 s later, when the memory
// the run left free should be given back. R runs of each (--reps=R, default
// 3), the daemons taking turns; the medians, and the ratio of each daemon's
// CPU per call to the no-trim daemon's in the same turn (median, and the
// least and most of the turns).
//
//   bench_big_requests <path to q4d> [--connections=20,60] [--kind=K]
//                      [--idle-wait=S] [--body=B] [--cpu-only | --no-cpu]
//                      [--clients=1,2,4,16] [--against=<path to another q4d>]
//                      [--reps=R] [daemon options...]
//
// K is the body of each connection: "string" (get_version with one string
// parameter filling the body), "values" (one array of empty values), "params"
// (empty parameters), "texts" (one array of 26-byte strings), "partial" (the
// string body without its last byte, held until every connection has sent
// what it could), or "mix" (string, values and params in turn; the default).
// S bounds the wait for the connection threads to end (default 75 s; 0 skips
// it).
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/numbers.h"
#include "bench/proc_status.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/temp_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using q4::bench::status_kb;

// The size of each connection's body (--body=B; 16 MiB - 1 by default).
std::size_t body_size = (std::size_t{16} << 20) - 1;

std::string post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A call of `body_size` bytes: `head`, then `item` repeated, then `tail`, padded
// inside the last item with blanks where the sizes do not divide.
std::string filled_call(std::string_view head, std::string_view item, std::string_view tail) {
  std::string body(head);
  const std::size_t room = body_size - head.size() - tail.size();
  while (body.size() + item.size() <= head.size() + room) body.append(item);
  body.append(body_size - tail.size() - body.size(), ' ');
  body.append(tail);
  return body;
}

constexpr std::string_view kCallHead = "<?xml version=\"1.0\"?><methodCall><methodName>get_version</methodName><params>";

// get_version with one string parameter, `size` bytes in all.
std::string string_call(std::size_t size) {
  const std::string open = std::string(kCallHead) + "<param><value>", close = "</value></param></params></methodCall>";
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

std::string body_of_kind(std::string_view kind) {
  const std::string head(kCallHead);
  if (kind == "values")
    return filled_call(head + "<param><value><array><data>", "<value></value>", "</data></array></value></param></params></methodCall>");
  if (kind == "texts")
    return filled_call(head + "<param><value><array><data>", "<value>abcdefghijklmnopqrstuvwxyz</value>",
                       "</data></array></value></param></params></methodCall>");
  if (kind == "params") return filled_call(head, "<param><value/></param>", "</params></methodCall>");
  return string_call(body_size);
}

std::string ordinary_request() {
  return post(
      "<?xml version=\"1.0\"?><methodCall><methodName>get_version</methodName><params><param><value>probe</value>"
      "</param></params></methodCall>");
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the peer sends until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int connect_to(const std::string& path) {
  try {
    return q4::unixext::unix_connect(path).release();
  } catch (const q4::Unix_error&) {
    return -1;
  }
}

bool answered(const std::string& answer) { return answer.starts_with("HTTP/1.1 200"); }

struct Round {
  long baseline_kb = 0, peak_kb = 0, settled_kb = 0, idle_kb = -1;
  long baseline_threads = 0;
  double idle_after_s = 0, seconds = 0;
  int answered = 0, closed = 0;
  long probes = 0, probes_answered = 0;
  double probe_max_ms = 0;
};

// A daemon to measure: its label in the tables, the program, and whether
// malloc_trim is made a no-op in it.
struct Variant {
  std::string label;
  std::string path;
  bool no_trim = false;
};

// A daemon of its own, on a socket in a directory of its own, answering.
struct Daemon {
  Daemon(const Variant& v, const std::vector<std::string>& daemon_args)
      : tmp("q4-big-requests"), sock(tmp.path("q4d")) {
    ::setenv("Q4D_TEST_SOCKET_PATH", sock.c_str(), 1);
    ::setenv("Q4D_TEST_FLAG_DIRECTORY", tmp.path("flags").c_str(), 1);
    if (v.no_trim) ::setenv("LD_PRELOAD", Q4_NO_TRIM_SHIM, 1);
    std::vector<std::string> argv{v.path, "--use-switch=false", "--config=" + tmp.path("none.conf"),
                                  "--config-dir=" + tmp.path("none.d")};
    argv.insert(argv.end(), daemon_args.begin(), daemon_args.end());
    child = q4::test::Child(argv, tmp.path("daemon.out"));
    ::unsetenv("LD_PRELOAD");
    if (child.pid < 0 || !q4::test::wait_until([&] { return answered(call(ordinary_request())); }, 20)) {
      std::fprintf(stderr, "bench_big_requests: the daemon does not answer\n%s",
                   q4::test::slurp(tmp.path("daemon.out")).c_str());
      std::exit(1);
    }
  }
  // One exchange on a connection of its own: the whole answer, empty when
  // the daemon could not be reached.
  std::string call(const std::string& request) const {
    const int fd = connect_to(sock);
    if (fd < 0) return std::string();
    send_all(fd, request);
    std::string a = read_to_end(fd);
    ::close(fd);
    return a;
  }

  const q4::test::TempDirectory tmp;
  const std::string sock;
  q4::test::Child child;
};

Round run_round(const Variant& v, const std::vector<std::string>& daemon_args, int connections,
                std::string_view kind, double idle_wait) {
  const Daemon d(v, daemon_args);
  const std::string& sock = d.sock;
  const pid_t pid = d.child.pid;
  Round r;
  const std::string ordinary = ordinary_request();
  auto call = [&] { return d.call(ordinary); };
  for (int i = 0; i < 10; ++i) call();
  r.baseline_kb = status_kb(pid, "VmRSS:");
  r.baseline_threads = status_kb(pid, "Threads:");

  std::vector<std::string> requests;
  const bool partial = kind == "partial";
  for (std::string_view k : kind == "mix" ? std::vector<std::string_view>{"string", "values", "params"}
                                           : std::vector<std::string_view>{partial ? "string" : kind}) {
    requests.push_back(post(body_of_kind(k)));
    if (partial) requests.back().pop_back();
  }

  std::atomic<bool> done{false};
  std::atomic<long> probes{0}, probes_answered{0};
  std::atomic<double> probe_max_ms{0};
  std::thread prober([&] {
    while (!done) {
      const auto t0 = Clock::now();
      const bool ok = answered(call());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++probes;
      probes_answered += ok;
      if (ms > probe_max_ms) probe_max_ms = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const auto t0 = Clock::now();
  std::atomic<int> n_answered{0}, n_closed{0}, sent{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_to(sock);
      if (fd < 0) {
        ++n_closed;
        ++sent;
        return;
      }
      if (partial) {
        timeval tv{2, 0};  // a daemon that does not read stops the sending
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      }
      send_all(fd, requests[static_cast<std::size_t>(c) % requests.size()]);
      ++sent;
      if (partial)
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      else
        ::shutdown(fd, SHUT_WR);
      (answered(partial ? std::string() : read_to_end(fd)) ? n_answered : n_closed)++;
      ::close(fd);
    });
  }
  if (partial) {
    while (sent < connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    release = true;
  }
  for (auto& t : clients) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  prober.join();
  r.peak_kb = status_kb(pid, "VmHWM:");
  r.answered = n_answered;
  r.closed = n_closed;
  r.probes = probes;
  r.probes_answered = probes_answered;
  r.probe_max_ms = probe_max_ms;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.settled_kb = status_kb(pid, "VmRSS:");
  if (idle_wait > 0) {
    const auto i0 = Clock::now();
    if (q4::test::wait_until([&] { return status_kb(pid, "Threads:") <= r.baseline_threads; }, idle_wait)) {
      r.idle_kb = status_kb(pid, "VmRSS:");
      r.idle_after_s = 2 + std::chrono::duration<double>(Clock::now() - i0).count();
    }
  }
  if (!answered(call())) std::fprintf(stderr, "bench_big_requests: the daemon stopped answering\n");
  return r;
}

// What `pid` has used: its CPU time, user and system, in nanoseconds, and
// its minor page faults; -1 when they cannot be read.
struct Usage {
  long long cpu_ns = -1;
  long minor_faults = -1;
};
Usage usage(pid_t pid) {
  Usage u;
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
    u.cpu_ns = static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  const std::string stat = q4::test::slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');  // the command may hold blanks
  if (close == std::string::npos) return u;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Field 10 (minflt); field 3 is the first after the command.
  for (int field = 3; field <= 10; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 10) u.minor_faults = static_cast<long>(q4::parse_int(rest.substr(0, end)).value_or(-1));
    rest.remove_prefix(end);
  }
  return u;
}

// Starts a new peak (VmHWM) for `pid`; false when the kernel refuses.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Call_size {
  const char* name;
  std::size_t body;  // 0: the ordinary call
  int calls;         // per run
};
constexpr Call_size kCallSizes[] = {
    {"ordinary", 0, 2000},
    {"64 KiB+1", (std::size_t{64} << 10) + 1, 1000},
    {"300 KiB", std::size_t{300} << 10, 300},
    {"1 MiB", std::size_t{1} << 20, 96},
    {"4 MiB", std::size_t{4} << 20, 32},
};

std::string call_of_size(std::size_t body) { return body == 0 ? ordinary_request() : post(string_call(body)); }

struct Run {
  double ms_per_call = -1, faults_per_call = -1;
  double peak_mib = -1, end_mib = -1, settled_mib = -1;
  bool all_answered = true;
};

// Runs `fn(t)` in `clients` threads at once, t = 0 .. clients - 1.
void in_clients(int clients, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) threads.emplace_back(fn, t);
  for (auto& t : threads) t.join();
}

// `calls` calls of `request`, made by `clients` clients at once, each its
// share one after another, after one call each that is not counted.
Run run_calls(const Daemon& d, const std::string& request, int calls, int clients) {
  const pid_t pid = d.child.pid;
  std::atomic<bool> all{true};
  in_clients(clients, [&](int) {
    if (!answered(d.call(request))) all = false;
  });
  const bool peak_reset = reset_peak(pid);
  const Usage before = usage(pid);
  in_clients(clients, [&](int t) {
    for (int c = t; c < calls; c += clients)
      if (!answered(d.call(request))) all = false;
  });
  const Usage after = usage(pid);
  Run r;
  r.all_answered = all;
  if (before.cpu_ns >= 0 && after.cpu_ns >= 0)
    r.ms_per_call = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6 / calls;
  if (before.minor_faults >= 0 && after.minor_faults >= 0)
    r.faults_per_call = static_cast<double>(after.minor_faults - before.minor_faults) / calls;
  if (peak_reset) r.peak_mib = static_cast<double>(status_kb(pid, "VmHWM:")) / 1024;
  r.end_mib = static_cast<double>(status_kb(pid, "VmRSS:")) / 1024;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.settled_mib = static_cast<double>(status_kb(pid, "VmRSS:")) / 1024;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The calls table: every size at every client count, `reps` runs in each
// daemon, the daemons taking turns; variants[kNoTrim] is the no-trim one.
constexpr std::size_t kNoTrim = 1;
void runs_of_calls(const std::vector<Variant>& variants, const std::vector<std::string>& daemon_args, int reps,
                   const std::vector<int>& client_counts) {
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const Variant& v : variants) daemons.push_back(std::make_unique<Daemon>(v, daemon_args));
  std::printf("\n%-9s %7s %-8s %8s %11s %9s %8s %9s %22s   (medians of %d runs)\n", "calls", "clients", "daemon",
              "ms/call", "faults/call", "peak MiB", "end MiB", "after 2s", "CPU / no trim (range)", reps);
  for (const Call_size& size : kCallSizes) {
    const std::string request = call_of_size(size.body);
    for (int clients : client_counts) {
      std::vector<std::vector<Run>> runs(daemons.size());
      for (int rep = 0; rep < reps; ++rep)
        for (std::size_t i = 0; i < daemons.size(); ++i)
          runs[i].push_back(run_calls(*daemons[i], request, size.calls, clients));
      for (std::size_t i = 0; i < daemons.size(); ++i) {
        auto med = [&](double Run::*field) {
          std::vector<double> v;
          for (const Run& r : runs[i]) v.push_back(r.*field);
          return median(v);
        };
        char ratio[64] = "";
        if (i != kNoTrim) {
          std::vector<double> v;
          for (int rep = 0; rep < reps; ++rep)
            if (runs[kNoTrim][rep].ms_per_call > 0)
              v.push_back(runs[i][rep].ms_per_call / runs[kNoTrim][rep].ms_per_call);
          if (!v.empty())
            std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
        }
        bool all = true;
        for (const Run& r : runs[i]) all = all && r.all_answered;
        std::printf("%-9s %7d %-8s %8.3f %11.1f %9.1f %8.1f %9.1f %22s%s\n", i == 0 ? size.name : "", clients,
                    variants[i].label.c_str(), med(&Run::ms_per_call), med(&Run::faults_per_call),
                    med(&Run::peak_mib), med(&Run::end_mib), med(&Run::settled_mib), ratio,
                    all ? "" : "  (unanswered calls)");
      }
      std::fflush(stdout);
    }
  }
}

std::vector<int> int_list(std::string_view list) {
  std::vector<int> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    out.push_back(static_cast<int>(q4::parse_int(list.substr(0, comma)).value_or(0)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <path to q4d> [--connections=20,60] [--kind=mix] [--idle-wait=75] [--body=B] [--cpu-only | --no-cpu]\n"
                 "       [--clients=1,2,4,16] [--against=<path to q4d>] [--reps=3] [daemon options...]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<int> counts{20, 60}, client_counts{1, 2, 4, 16};
  std::string kind = "mix";
  double idle_wait = 75;
  std::vector<std::string> daemon_args;
  std::string against;
  bool rounds = true, cpu = true;
  int reps = 3;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--connections=")) {
      counts = int_list(a.substr(14));
    } else if (a.starts_with("--clients=")) {
      client_counts = int_list(a.substr(10));
    } else if (a.starts_with("--kind=")) {
      kind = a.substr(7);
    } else if (a.starts_with("--body=")) {
      body_size = static_cast<std::size_t>(q4::parse_int(a.substr(7)).value_or(0));
    } else if (a == "--cpu-only") {
      rounds = false;
    } else if (a == "--no-cpu") {
      cpu = false;
    } else if (a.starts_with("--against=")) {
      against = a.substr(10);
    } else if (a.starts_with("--reps=")) {
      reps = std::max(1, static_cast<int>(q4::parse_int(a.substr(7)).value_or(3)));
    } else if (a.starts_with("--idle-wait=")) {
      idle_wait = static_cast<double>(q4::parse_int(a.substr(12)).value_or(0));
    } else {
      daemon_args.emplace_back(a);
    }
  }
  std::vector<Variant> variants{{"trim", argv[1], false}, {"no trim", argv[1], true}};
  if (!against.empty()) variants.push_back({"other", against, false});
  if (!against.empty()) std::printf("other: %s\n", against.c_str());
  if (rounds) {
    std::printf("%-6s %-8s %11s %11s %8s %11s %11s %10s %16s %10s\n", "conns", "daemon", "start MiB", "peak MiB",
                "time s", "after 2s", "idle MiB", "answered", "ordinary calls", "max ms");
    for (int n : counts)
      for (const Variant& v : variants) {
        const Round r = run_round(v, daemon_args, n, kind, idle_wait);
        char idle[32] = "-";
        if (r.idle_kb >= 0) std::snprintf(idle, sizeof idle, "%.1f (%.0fs)", r.idle_kb / 1024.0, r.idle_after_s);
        std::printf("%-6d %-8s %11.1f %11.1f %8.1f %11.1f %11s %4d of %-3d %8ld of %-5ld %10.0f\n", n,
                    v.label.c_str(), r.baseline_kb / 1024.0, r.peak_kb / 1024.0, r.seconds, r.settled_kb / 1024.0,
                    idle, r.answered, n, r.probes_answered, r.probes, r.probe_max_ms);
        std::fflush(stdout);
      }
  }
  if (cpu) runs_of_calls(variants, daemon_args, reps, client_counts);
  return 0;
}
