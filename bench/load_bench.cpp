// Load on the daemon's Unix-domain socket: N concurrent clients each make
// connect-POST-answer-close exchanges of apply_edition, side by side with a
// floor server that answers a fixed 300-byte response per connection (one
// thread per connection). Prints requests/s and latency percentiles for 1, 16
// and 64 clients, and the daemon's resident memory and open descriptors
// before and after a long run.
//
//   bench_load <path to q4d> [requests per client count, default 20000] [daemon options...]
#include <signal.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/temp_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

// -1 when the connection fails.
int connect_to(const std::string& path) {
  try {
    return q4::unixext::unix_connect(path).release();
  } catch (const q4::Unix_error&) {
    return -1;
  }
}

int listen_on(const std::string& path) {
  try {
    return q4::unixext::unix_listen(path, 128, q4::unixext::Existing::replace).release();
  } catch (...) {
    std::fprintf(stderr, "floor server: %s\n", q4::current_exn_text().c_str());
    std::exit(1);
  }
}

// The floor: reads the request head and its body, answers 300 bytes, closes.
void floor_server(int lfd) {
  std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: ";
  const std::size_t body = 300 - answer.size() - 7;
  answer += std::to_string(body) + "\r\n\r\n" + std::string(body - 3, 'x');
  while (true) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, &answer] {
      std::string in;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto head = in.find("\r\n\r\n");
        if (head != std::string::npos && need == std::string::npos) {
          const auto cl = in.find("Content-Length: ");
          need = head + 4 + (cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10));
        }
        if (need != std::string::npos && in.size() >= need) break;
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }).detach();
  }
}

struct Result {
  double seconds;
  std::vector<double> latencies_us;
  long failures;
};

Result drive(const std::string& path, const std::string& request, int clients, long total) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
  std::atomic<long> next{0}, failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      char buf[65536];
      while (next.fetch_add(1) < total) {
        const auto t0 = Clock::now();
        const int fd = connect_to(path);
        bool ok = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        std::size_t got = 0;
        ssize_t n;
        while (ok && (n = ::read(fd, buf, sizeof buf)) > 0) got += static_cast<std::size_t>(n);
        if (fd >= 0) ::close(fd);
        if (!ok || got == 0) ++failures;
        per[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Result r{std::chrono::duration<double>(Clock::now() - start).count(), {}, failures.load()};
  for (auto& v : per) r.latencies_us.insert(r.latencies_us.end(), v.begin(), v.end());
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  return r;
}

double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()))];
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long open_fds(pid_t pid) {
  long n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to q4d> [requests per run]\n", argv[0]);
    return 2;
  }
  const long per_run = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  ::signal(SIGPIPE, SIG_IGN);
  const q4::test::TempDirectory tmp("q4-load");
  const std::string dir = tmp.dir();
  const std::string daemon_sock = dir + "/q4d", floor_sock = dir + "/floor";

  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::setenv("Q4D_TEST_SOCKET_PATH", daemon_sock.c_str(), 1);
    ::setenv("Q4D_TEST_FLAG_DIRECTORY", (dir + "/flags").c_str(), 1);
    const std::string config = "--config=" + dir + "/none.conf", config_dir = "--config-dir=" + dir + "/none.d";
    std::vector<const char*> args{"q4d", "--use-switch=false", config.c_str(), config_dir.c_str()};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(argv[1], const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  std::thread(floor_server, listen_on(floor_sock)).detach();
  for (int i = 0; i < 100 && ::access(daemon_sock.c_str(), F_OK) != 0; ++i) ::usleep(50000);

  const std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>apply_edition</methodName><params>"
      "<param><value>load</value></param><param><value>cobalt</value></param><param><value><struct><member>"
      "<name>current_edition</name><value>cobalt</value></member></struct></value></param></params></methodCall>";
  const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;

  drive(daemon_sock, request, 4, 2000);  // warm-up
  std::printf("%-8s %8s %12s %10s %10s %10s %8s\n", "server", "clients", "requests/s", "p50 us", "p90 us", "p99 us",
              "failed");
  for (int clients : {1, 16, 64}) {
    double daemon_rate = 0, floor_rate = 0;
    for (const auto& [name, path] : {std::pair{"q4d", daemon_sock}, std::pair{"floor", floor_sock}}) {
      const Result r = drive(path, request, clients, per_run);
      const double rate = static_cast<double>(per_run) / r.seconds;
      (std::string(name) == "q4d" ? daemon_rate : floor_rate) = rate;
      std::printf("%-8s %8d %12.0f %10.0f %10.0f %10.0f %8ld\n", name, clients, rate, pct(r.latencies_us, 50),
                  pct(r.latencies_us, 90), pct(r.latencies_us, 99), r.failures);
    }
    std::printf("q4d/floor at %d clients: %.0f%% (target >= 80%%)\n", clients, 100.0 * daemon_rate / floor_rate);
  }

  const long rss0 = rss_kb(daemon), fd0 = open_fds(daemon);
  const Result r = drive(daemon_sock, request, 16, 100000);
  const long rss1 = rss_kb(daemon), fd1 = open_fds(daemon);
  std::printf("100000 requests (%ld failed): RSS %ld kB -> %ld kB, descriptors %ld -> %ld\n", r.failures, rss0, rss1,
              fd0, fd1);

  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  return 0;
}
