// Load on the daemon's Unix-domain socket: N concurrent clients each make
// connect-POST-answer-close exchanges of apply_edition, beside a floor server
// (a separate process, one fresh thread per connection) that answers every
// request with the very bytes the daemon answered, so both write the same
// amount. The daemon runs in a private mount namespace whose /dev/log is a
// datagram socket drained by this program, so its log lines cost what they
// cost on a host with a system logger. Prints requests/s and latency
// percentiles for 1, 16 and 64 clients, the median ratio to the floor over
// interleaved repetitions with its target, and the daemon's resident memory
// and open descriptors before and after 100,000 requests.
//
//   bench_load <path to q4d> [requests per run, default 20000] [--reps=N]
//              [--server-cpus=LIST] [--client-cpus=LIST] [daemon options...]
//
// LIST is a CPU list such as 0-3 or 0,2,4-5: the daemon and the floor run on
// the server CPUs, the clients and the log receiver on the client CPUs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/numbers.h"
#include "bench/proc_status.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/temp_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using q4::bench::status_kb;

// Measures the daemon against a floor server under the same load and prints the comparison. main
// forks the daemon first, then the floor, which waits on a pipe until main has fetched one real
// answer from the daemon and passed it on. Only then does drive() send timed load to the two
// sockets in turn, while a detached thread empties the log socket. The order matters: the log
// socket must exist before the daemon starts, and both forks come before the first thread. CPU,
// memory and descriptor figures are read from /proc by process id.
struct Options {
  std::string daemon_path;
  long per_run = 20000;
  int reps = 3;
  std::optional<cpu_set_t> server_cpus, client_cpus;
  std::vector<std::string> daemon_args;
};

// Splits at commas and reads each item as one CPU or an inclusive range; a single number serves as
// both ends. With 0,2,4-5 the loop sets CPUs 0, 2, 4 and 5. A number that does not parse, a range
// that runs backwards such as 5-4, or a CPU at or above CPU_SETSIZE makes the whole list invalid,
// and parse_options then prints the usage and exits.
std::optional<cpu_set_t> parse_cpus(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    const auto lo = q4::parse_int(item.substr(0, dash));
    const auto hi = dash == std::string_view::npos ? lo : q4::parse_int(item.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi < *lo || *hi >= CPU_SETSIZE) return std::nullopt;
    for (auto c = *lo; c <= *hi; ++c) CPU_SET(static_cast<int>(c), &set);
  }
  return set;
}

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s <path to q4d> [requests per run] [--reps=N] [--server-cpus=LIST] [--client-cpus=LIST] "
               "[daemon options...]\n",
               self);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  if (argc < 2) usage(argv[0]);
  Options o;
  o.daemon_path = argv[1];
  int i = 2;
  if (i < argc) {
    // The request count is optional and recognised only in this position. If the argument is not a
    // positive number, i stays at 2 and the loop below treats the same argument as an option.
    if (auto n = q4::parse_int(argv[i]); n && *n > 0) {
      o.per_run = static_cast<long>(*n);
      ++i;
    }
  }
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Gives the text after the prefix when the argument starts with it, so an empty value is still
    // seen as a match and is judged by the branch that asked.
    auto value = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (!a.starts_with(prefix)) return std::nullopt;
      return a.substr(prefix.size());
    };
    if (auto v = value("--reps=")) {
      const auto n = q4::parse_int(*v);
      if (!n || *n < 1) usage(argv[0]);
      o.reps = static_cast<int>(*n);
    } else if (auto s = value("--server-cpus=")) {
      if (!(o.server_cpus = parse_cpus(*s))) usage(argv[0]);
    } else if (auto c = value("--client-cpus=")) {
      if (!(o.client_cpus = parse_cpus(*c))) usage(argv[0]);
    } else {
      // What is not recognised goes to the daemon in the order given, so a mistyped option of this
      // program ends up there too.
      o.daemon_args.emplace_back(a);
    }
  }
  return o;
}

// Pid 0 means the calling thread. Threads and processes it starts later inherit the CPU set, and
// exec keeps it, so this has to be called before they are created. No list leaves the affinity
// alone, and a failure is reported but does not stop the run.
void pin(const std::optional<cpu_set_t>& cpus) {
  if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) std::perror("sched_setaffinity");
}

// -1 when the connection fails.
int connect_to(const std::string& path) {
  try {
    // release() hands the descriptor to the caller, who must close it.
    return q4::unixext::unix_connect(path).release();
  } catch (const q4::Unix_error&) {
    return -1;
  }
}

// Goes on after a partial write until the whole text is out. A closed peer shows up as false only
// while SIGPIPE is ignored, which main arranges before it forks.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- The daemon's system logger ----------------------------------------------

// Gives the calling process (about to exec the daemon) a private mount
// namespace whose /dev is a fresh tmpfs holding /dev/log -> `log_socket` and
// links to the host's null, zero, full, random, urandom and shm. Without root
// it first enters a user namespace of its own. Returns what failed, or
// nothing.
std::optional<std::string> private_dev_log(const std::string& dir, const std::string& log_socket) {
  // The ids are read before unshare, because inside a new user namespace with no maps yet they
  // would read as the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS): ") + std::strerror(errno);
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && write_all(fd, text);
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // The order is fixed by the kernel: an unprivileged process may write gid_map only after
    // setgroups has been denied. Each map has one entry that makes the caller's own id root inside
    // the namespace, for example "0 1000 1" for uid 1000. That gives it the right to make the
    // mounts below.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return std::string("user namespace maps: ") + std::strerror(errno);
  }
  // Mounts may be shared with the host's namespace. Making the whole tree private first keeps the
  // mounts below from spreading back to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  const std::string host_dev = dir + "/host-dev";
  if (::mkdir(host_dev.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + host_dev;
  // The host's /dev is bound to a second place before the tmpfs covers it; otherwise the links
  // made below would have nothing to point to. MS_REC brings along mounts beneath /dev, such as
  // shm.
  if (::mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return std::string("binding /dev: ") + std::strerror(errno);
  if (::mount("q4-load-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
    return std::string("tmpfs on /dev: ") + std::strerror(errno);
  // Links are used rather than new device nodes, since a process in its own user namespace may not
  // create those.
  for (const char* node : {"null", "zero", "full", "random", "urandom", "shm"}) {
    if (::symlink((host_dev + "/" + node).c_str(), (std::string("/dev/") + node).c_str()) != 0)
      return std::string("linking /dev/") + node;
  }
  if (::symlink(log_socket.c_str(), "/dev/log") != 0) return "linking /dev/log";
  return std::nullopt;
}

// Reads and counts every datagram the daemon logs, as fast as they come.
struct Log_receiver {
  // The descriptor is set by main before the draining thread starts. The two counters are atomic
  // because main reads them while that thread is still adding to them.
  int fd = -1;
  std::atomic<long> records{0};
  std::atomic<long> bytes{0};

  void drain() {
    constexpr int kBatch = 64;
    // Static, which keeps 64 buffers of 8192 bytes, 512 KiB in all, off the thread's stack. Being
    // shared between calls, they allow only one thread in drain() at a time.
    static char bufs[kBatch][8192];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        // Cleared and filled in again for every batch, because the kernel writes its results into
        // these headers.
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks until one datagram is there and then takes whatever else is already
      // queued, up to the batch size. A burst thus costs few system calls, and a lone record is
      // not held back to fill a batch.
      const int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      long b = 0;
      for (int i = 0; i < n; ++i) b += msgs[i].msg_len;
      records += n;
      bytes += b;
    }
  }
};

// ---- The floor ----------------------------------------------------------------

// Reads the request head and its body, answers `answer`, closes: one fresh
// thread per connection. Runs in its own process; never returns.
[[noreturn]] void floor_server(int lfd, const std::string& answer) {
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread takes the descriptor by value, since the loop variable is gone by the next
    // accept. The answer is taken by reference, which holds because this function never returns
    // and its caller's string therefore stays alive.
    std::thread([fd, &answer] {
      std::string in;
      char buf[4096];
      // Stays npos until the end of the head has been seen, then holds the full length of the
      // request. For the request main builds, the blank line is found at 53 and the body has 284
      // bytes, so need is 53 + 4 + 284 = 341.
      std::size_t need = std::string::npos;
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto head = in.find("\r\n\r\n");
        if (head != std::string::npos && need == std::string::npos) {
          // The name is matched in exactly this spelling, the one main's request uses; 16 is its
          // length with the colon and space. Without the header the body counts as empty.
          const auto cl = in.find("Content-Length: ");
          std::size_t length = 0;
          if (cl != std::string::npos) {
            const auto end = in.find("\r\n", cl);
            length = static_cast<std::size_t>(q4::parse_int(std::string_view(in).substr(cl + 16, end - cl - 16)).value_or(0));
          }
          need = head + 4 + length;
        }
        if (need != std::string::npos && in.size() >= need) break;
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }).detach();
  }
}

// ---- The clients ----------------------------------------------------------------

struct Result {
  // Latencies are in ascending order once drive() returns, as pct() requires.
  double rate;
  std::vector<double> latencies_us;
  long failures;
};

// One exchange; the whole answer, or nothing when it failed.
std::string exchange(const std::string& path, const std::string& request) {
  // Reads until the server closes the connection, so it depends on a server that closes after its
  // answer. An empty string stands for a failed connection or write, or for an answer with no
  // bytes.
  const int fd = connect_to(path);
  if (fd < 0) return {};
  std::string answer;
  if (write_all(fd, request)) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The clients draw from one shared counter until total requests have been handed out, so a fast
// client makes more of them than a slow one. Each sends its next request as soon as the last has
// ended. Failed exchanges count in the rate and the latencies as well, so the rate has to be read
// beside the failure count.
Result drive(const std::string& path, const std::string& request, int clients, long total) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
  for (auto& v : per) v.reserve(static_cast<std::size_t>(total / clients + 1));
  std::atomic<long> next{0}, failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      char buf[65536];
      // fetch_add returns the old value, so exactly total draws pass the test; each client's last
      // draw fails it and ends its loop.
      while (next.fetch_add(1) < total) {
        const auto t0 = Clock::now();
        const int fd = connect_to(path);
        bool ok = fd >= 0 && write_all(fd, request);
        std::size_t got = 0;
        for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
        if (fd >= 0) ::close(fd);
        if (!ok || got == 0) ++failures;
        // Each thread appends only to its own vector, so no lock is needed; the vectors are merged
        // after the join.
        per[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result r{static_cast<double>(total) / seconds, {}, failures.load()};
  for (auto& v : per) r.latencies_us.insert(r.latencies_us.end(), v.begin(), v.end());
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  return r;
}

// Takes the sample at p percent of the count, rounded down and capped at the last one. With 20000
// samples p99 is index 19800; p = 100 would give 20000 and is cut to 19999.
double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size())))];
}

// Works on its own copy, so the caller's order is kept. An even count gives the mean of the two
// middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long open_fds(pid_t pid) {
  long n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  // Takes off the "." and ".." entries, which readdir returns as well.
  return n - 2;
}

// User and system CPU seconds the process has used, its ended threads included.
std::pair<double, double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is field 3, utime 14, stime 15.
  std::string_view rest = std::string_view(text).substr(std::min(text.size(), text.rfind(')') + 2));
  // The first entry is field 3, so field n sits at index n - 3: utime at 11 and stime at 12. That
  // is why at least 13 entries are needed. A process whose file cannot be read gives no entries
  // and so zero times.
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const std::size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  if (fields.size() < 13) return {0, 0};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(q4::parse_int(fields[11]).value_or(0)) / tick,
          static_cast<double>(q4::parse_int(fields[12]).value_or(0)) / tick};
}

struct Footprint {
  long rss_kb, threads, fds;
};
// The Threads line holds a plain count, so that figure is not in kB although it is read by the
// same function.
Footprint footprint(pid_t pid) { return {status_kb(pid, "VmRSS:"), status_kb(pid, "Threads:"), open_fds(pid)}; }

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const q4::test::TempDirectory tmp("q4-load");
  const std::string dir = tmp.dir();
  const std::string daemon_sock = dir + "/q4d", floor_sock = dir + "/floor", log_sock = dir + "/log";

  Log_receiver receiver;
  // Bound before the daemon is forked, so that its /dev/log link leads to a live socket from the
  // first record on.
  receiver.fd = q4::unixext::unix_datagram(log_sock).release();
  const int big = 8 << 20;
  // The forced form may go beyond the system's limit on receive buffers but needs privilege; the
  // plain form is the fallback and is held to that limit.
  if (::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // Both children are forked before this process starts any thread.
  int status_pipe[2];
  // Tells the parent whether exec worked. Close-on-exec shuts the child's write end when the
  // daemon starts, so the parent reads end of file and no text; on a failure the child writes the
  // reason first.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return 1;
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    pin(opt.server_cpus);
    ::close(receiver.fd);
    ::close(status_pipe[0]);
    if (auto failed = private_dev_log(dir, log_sock)) {
      write_all(status_pipe[1], *failed);
      ::_exit(126);
    }
    ::setenv("Q4D_TEST_SOCKET_PATH", daemon_sock.c_str(), 1);
    ::setenv("Q4D_TEST_FLAG_DIRECTORY", (dir + "/flags").c_str(), 1);
    const std::string config = "--config=" + dir + "/none.conf", config_dir = "--config-dir=" + dir + "/none.d";
    std::vector<const char*> args{"q4d", "--use-switch=false", config.c_str(), config_dir.c_str()};
    for (const auto& a : opt.daemon_args) args.push_back(a.c_str());
    // execv needs a null pointer at the end. The others point into strings that stay alive until
    // the exec.
    args.push_back(nullptr);
    ::execv(opt.daemon_path.c_str(), const_cast<char* const*>(args.data()));
    const std::string failed = "exec " + opt.daemon_path + ": " + std::strerror(errno);
    write_all(status_pipe[1], failed);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  {
    std::string failed;
    char buf[512];
    // Blocks until the last write end is closed, which is why the parent gives up its own copy
    // first.
    for (ssize_t n; (n = ::read(status_pipe[0], buf, sizeof buf)) > 0;) failed.append(buf, static_cast<std::size_t>(n));
    ::close(status_pipe[0]);
    if (!failed.empty()) {
      std::fprintf(stderr, "bench_load: cannot start the daemon with its own /dev/log: %s\n", failed.c_str());
      ::waitpid(daemon, nullptr, 0);
      return 1;
    }
  }

  // The floor is forked before the daemon's answer is known, so it gets the answer through this
  // pipe. It reads to end of file, and starts accepting only once main has written the answer and
  // closed its end.
  int answer_pipe[2];
  if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return 1;
  // Listening starts before the fork, so a client that connects while the floor is still waiting
  // for its answer is queued and not refused.
  const int floor_listener = q4::unixext::unix_listen(floor_sock, 128, q4::unixext::Existing::replace).release();
  const pid_t floor = ::fork();
  if (floor == 0) {
    pin(opt.server_cpus);
    ::close(answer_pipe[1]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(answer_pipe[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    floor_server(floor_listener, answer);
  }
  ::close(floor_listener);
  ::close(answer_pipe[0]);

  // Done after both forks, so the servers do not inherit the client CPUs, and before the first
  // thread, so the log receiver and the clients do.
  pin(opt.client_cpus);
  std::thread([&receiver] { receiver.drain(); }).detach();

  // Waits for the daemon's socket to appear, at most 200 times 50 ms, or 10 seconds. If it never
  // does, the exchange below fails and ends the run.
  for (int i = 0; i < 200 && ::access(daemon_sock.c_str(), F_OK) != 0; ++i) ::usleep(50000);

  const std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>apply_edition</methodName><params>"
      "<param><value>load</value></param><param><value>cobalt</value></param><param><value><struct><member>"
      "<name>current_edition</name><value>cobalt</value></member></struct></value></param></params></methodCall>";
  const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;

  const std::string answer = exchange(daemon_sock, request);
  if (answer.empty() || !answer.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "bench_load: the daemon did not answer the request\n");
    ::kill(daemon, SIGKILL);
    ::kill(floor, SIGKILL);
    return 1;
  }
  write_all(answer_pipe[1], answer);
  ::close(answer_pipe[1]);
  // Also serves to wait for the floor, which answers only after it has read the whole pipe.
  // Differing bytes would make the two servers' work unequal, so the run stops.
  if (exchange(floor_sock, request) != answer) {
    std::fprintf(stderr, "bench_load: the floor does not answer like the daemon\n");
    ::kill(daemon, SIGKILL);
    ::kill(floor, SIGKILL);
    return 1;
  }
  std::printf("answer: %zu bytes from both servers; %d repetitions of %ld requests, daemon and floor interleaved; "
              "daemon pid %d\n",
              answer.size(), opt.reps, opt.per_run, static_cast<int>(daemon));
  std::fflush(stdout);

  // Taken after the trial exchange, so records counted up to here are left out of the per-request
  // figure.
  const long records0 = receiver.records.load();
  drive(daemon_sock, request, 4, 2000);  // warm-up
  drive(floor_sock, request, 4, 2000);
  std::printf("%-8s %8s %12s %10s %10s %10s %8s %16s\n", "server", "clients", "requests/s", "p50 us", "p90 us",
              "p99 us", "failed", "CPU us/req (sys)");
  // Starts at the warm-up's 2000 requests and grows with each run against the daemon; it divides
  // the log records at the end.
  long daemon_requests = 2000;
  std::vector<std::pair<int, double>> ratios;
  for (int clients : {1, 16, 64}) {
    std::vector<double> rates[2], ratio;
    double cpu_user[2] = {0, 0}, cpu_system[2] = {0, 0};
    Result last[2];
    long failures[2] = {0, 0};
    for (int rep = 0; rep < opt.reps; ++rep) {
      double rate[2];
      for (int k = 0; k < 2; ++k) {
        // The order swaps with each repetition: daemon first in 0, 2 and so on, floor first in 1,
        // 3 and so on. A slow drift of the machine then does not always favour the same server.
        const int which = (rep % 2 == 0) ? k : 1 - k;  // 0 daemon, 1 floor
        const pid_t server = which == 0 ? daemon : floor;
        const auto cpu0 = cpu_seconds(server);
        last[which] = drive(which == 0 ? daemon_sock : floor_sock, request, clients, opt.per_run);
        const auto cpu1 = cpu_seconds(server);
        cpu_user[which] += cpu1.first - cpu0.first;
        cpu_system[which] += cpu1.second - cpu0.second;
        rate[which] = last[which].rate;
        failures[which] += last[which].failures;
        rates[which].push_back(rate[which]);
      }
      daemon_requests += opt.per_run;
      // Compares two runs made back to back, so a change between repetitions touches both sides of
      // a ratio.
      ratio.push_back(rate[0] / rate[1]);
    }
    for (int which = 0; which < 2; ++which) {
      // The percentiles describe the last repetition, while the rate is the median and the
      // failures and CPU time are sums over all of them.
      const auto& l = last[which].latencies_us;
      // Requests in millions, so that CPU seconds divided by it give microseconds per request.
      // With 3 repetitions of 20000 it is 0.06, and 3 CPU seconds come out as 50 us.
      const double n = static_cast<double>(opt.per_run) * opt.reps / 1e6;
      std::printf("%-8s %8d %12.0f %10.0f %10.0f %10.0f %8ld %9.1f (%4.1f)\n", which == 0 ? "q4d" : "floor", clients,
                  median(rates[which]), pct(l, 50), pct(l, 90), pct(l, 99), failures[which],
                  (cpu_user[which] + cpu_system[which]) / n, cpu_system[which] / n);
    }
    // Sorted so that front() and back() are the lowest and highest ratio; median() sorts a copy of
    // its own.
    std::sort(ratio.begin(), ratio.end());
    std::printf("q4d/floor at %d clients: %.2f (median of %zu; range %.2f-%.2f) (target >= 0.80)\n", clients,
                median(ratio), ratio.size(), ratio.front(), ratio.back());
    ratios.emplace_back(clients, median(ratio));
  }

  // Taken after the runs above, so the daemon has already met 64 clients and the comparison shows
  // growth under continued load, not start-up costs.
  const Footprint before = footprint(daemon);
  const Result r = drive(daemon_sock, request, 16, 100000);
  daemon_requests += 100000;
  const Footprint after = footprint(daemon);
  std::printf("100000 requests at 16 clients (%ld failed): RSS %ld kB -> %ld kB, threads %ld -> %ld, "
              "descriptors %ld -> %ld (target: flat)\n",
              r.failures, before.rss_kb, after.rss_kb, before.threads, after.threads, before.fds, after.fds);
  // Give the receiver a moment to take the last datagrams.
  for (int i = 0; i < 20 && receiver.records.load() - records0 < 2 * daemon_requests; ++i) ::usleep(50000);
  std::printf("syslog: %ld records (%.2f per request), %.1f MB received\n", receiver.records.load() - records0,
              static_cast<double>(receiver.records.load() - records0) / static_cast<double>(daemon_requests),
              static_cast<double>(receiver.bytes.load()) / 1e6);
  for (const auto& [clients, ratio] : ratios)
    std::printf("ratio at %2d clients: %.2f %s\n", clients, ratio, ratio >= 0.8 ? "(met: >= 0.80)" : "(NOT met: >= 0.80)");

  ::kill(daemon, SIGKILL);
  ::kill(floor, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  ::waitpid(floor, nullptr, 0);
  // The targets are only printed; missing one does not change the exit status.
  return 0;
}
