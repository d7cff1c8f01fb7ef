#include "forkexec/helper/stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "base/syscall.h"
#include "forkexec/helper/internal/refused.h"
#include "forkexec/lib/fecomms.h"
#include "forkexec/lib/spawn.h"
#include "stdext/lib/sarn-stdext-unix/filenameext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "uuid/lib/uuidv4.h"

namespace q4::forker_stand_in {
namespace {

using unixext::Fd;

// Most descriptors one conversation may pass.
constexpr std::size_t kMaxDescriptors = 64;

// Which of the two descriptors became readable first (or hung up), or
// neither before the deadline.
enum class Ready { first, second, late };

Ready wait_either(int a, int b, std::optional<double> deadline = std::nullopt) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      const double left = std::ceil((*deadline - unixext::gettimeofday()) * 1000.0);
      if (left <= 0) return Ready::late;
      ms = left > 2147483647.0 ? 2147483647 : static_cast<int>(left);
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int r = ::poll(p, 2, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw q4::Unix_error(errno, "poll", "");
    }
    if (p[0].revents != 0) return Ready::first;
    if (p[1].revents != 0) return Ready::second;
  }
}

// Places for threads of one kind (conversations, relays), at most `limit`
// taken at once; 0: no limit.
class Slots {
 public:
  // One place, given back when released or destroyed. The Slots outlive it.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : taken_(std::exchange(o.taken_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    void release() noexcept {
      if (taken_) taken_->fetch_sub(1);
      taken_ = nullptr;
    }

   private:
    friend class Slots;
    explicit Slot(std::atomic<int>* taken) : taken_(taken) {}
    std::atomic<int>* taken_;
  };

  explicit Slots(int limit) : limit_(limit) {}

  // A place, or none when `limit` are taken.
  std::optional<Slot> take() {
    if (taken_.fetch_add(1) >= limit_ && limit_ > 0) {
      taken_.fetch_sub(1);
      return std::nullopt;
    }
    return Slot(&taken_);
  }

 private:
  const int limit_;
  std::atomic<int> taken_{0};
};

// Runs f on a detached thread of its own; false, f destroyed, when the
// system has no room for another thread. f must not raise.
template <class F>
bool start_thread(F f) {
  try {
    std::thread(std::move(f)).detach();
    return true;
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
}

// The answer that refuses a conversation, in place of the next answer the
// client waits for.
void refuse(int conn) {
  try {
    fecomms::write_raw_rpc(conn, fe::Cancel{});
  } catch (...) {  // the client has gone
  }
}

bool same_peer(int a, int b) {
  ucred x{}, y{};
  socklen_t lx = sizeof x, ly = sizeof y;
  if (::getsockopt(a, SOL_SOCKET, SO_PEERCRED, &x, &lx) != 0) return false;
  if (::getsockopt(b, SOL_SOCKET, SO_PEERCRED, &y, &ly) != 0) return false;
  return x.pid == y.pid && x.uid == y.uid;
}

std::string trimmed_name(const std::string& raw) {
  const auto end = raw.find('\0');
  return end == std::string::npos ? raw : raw.substr(0, end);
}

// Copies each line of what arrives on fd to syslog until end of input.
void relay_to_syslog(Fd fd, std::string key) {
  std::string pending;
  char buf[4096];
  auto emit = [&](const std::string& line) { ::syslog(LOG_DAEMON | LOG_INFO, "%s: %s", key.c_str(), line.c_str()); };
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      emit(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) emit(pending);
}

fe::process_result result_of(int status) {
  if (WIFEXITED(status)) return fe::Wexited{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return fe::Wsignaled{WTERMSIG(status)};
  return fe::Wstopped{WSTOPSIG(status)};
}

// Waits for the child while listening for Dontwaitpid; sends Finished unless
// the client released the child or went away. The conversation's place is
// given back before Finished is written, so that a client that starts its
// next command on reading it finds the place free.
void watch_child(Fd& conn, pid_t pid, Slots::Slot& place) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const Fd guard(pidfd);
    while (conn) {
      if (wait_either(pidfd, conn.get()) == Ready::first) break;
      try {
        if (std::holds_alternative<fe::Dontwaitpid>(fecomms::read_raw_rpc(conn.get()))) conn.reset();
      } catch (...) {
        conn.reset();
      }
    }
  }
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return;
  if (!conn) return;
  place.release();
  try {
    fecomms::write_raw_rpc(conn.get(), fe::Finished{result_of(status)});
  } catch (...) {
  }
}

// Serves one conversation in the place it was given. Everything up to Exec
// must arrive within setup_timeout seconds.
void converse(Fd conn, Slots::Slot place, const std::string& dir, double setup_timeout, Slots& relays) {
  const double deadline = unixext::gettimeofday() + setup_timeout;
  const fe::ferpc first = fecomms::read_raw_rpc_before(conn.get(), deadline);
  const auto* setup = std::get_if<fe::Setup>(&first);
  if (!setup) return;
  const fe::setup_cmd& c = setup->cmd;
  if (c.cmdargs.empty() || c.id_to_fd_map.size() > kMaxDescriptors) return;
  for (std::size_t i = 0; i < c.id_to_fd_map.size(); ++i) {
    const auto& [name, number] = c.id_to_fd_map[i];
    if (number && (*number < 0 || *number > 2)) return;
    for (std::size_t j = 0; j < i; ++j) {
      if (c.id_to_fd_map[j].first == name) return;
    }
  }
  // The relay's place is taken now, so that a conversation that cannot have
  // one is refused before anything is set up.
  std::optional<Slots::Slot> relay_place = c.syslog_stdout.enabled ? relays.take() : std::nullopt;
  if (c.syslog_stdout.enabled && !relay_place) {
    std::fprintf(stderr, "q4-forker: conversation refused: no place for its syslog relay\n");
    place.release();  // before the client can read the refusal and try again
    refuse(conn.get());
    return;
  }

  // The descriptor socket of this conversation.
  const std::string path = filenameext::concat(dir, "fd_" + uuidv4::make());
  Fd listener = unixext::unix_listen(path, 1);
  struct Remove_path {
    const std::string& p;
    ~Remove_path() { unixext::unlink_safe(p); }
  } remove_path{path};
  if (::chmod(path.c_str(), 0600) != 0) return;
  fecomms::write_raw_rpc(conn.get(), fe::Setup_response{{path}});
  if (wait_either(listener.get(), conn.get(), deadline) != Ready::first) return;
  Fd fd_conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  unixext::unlink_safe(path);
  listener.reset();
  if (!fd_conn || !same_peer(fd_conn.get(), conn.get())) return;

  std::vector<std::optional<Fd>> received(c.id_to_fd_map.size());
  for (std::size_t got = 0; got < received.size(); ++got) {
    if (wait_either(fd_conn.get(), conn.get(), deadline) != Ready::first) return;
    auto [fd, raw] = fecomms::receive_named_fd(fd_conn.get());
    const std::string name = trimmed_name(raw);
    std::size_t k = 0;
    while (k < c.id_to_fd_map.size() && c.id_to_fd_map[k].first != name) ++k;
    if (k == c.id_to_fd_map.size() || received[k] || !fd) return;
    received[k] = std::move(fd);
  }
  if (!std::holds_alternative<fe::Exec>(fecomms::read_raw_rpc_before(conn.get(), deadline))) return;

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return;
  int streams[3] = {devnull.get(), devnull.get(), devnull.get()};
  spawn::Plan plan;
  plan.program = c.cmdargs.front();
  plan.argv = c.cmdargs;
  plan.env = c.env;
  plan.keep = std::vector<int>{0, 1, 2};
  plan.reset_signals = true;
  plan.failure_exit_code = 127;
  for (std::size_t k = 0; k < received.size(); ++k) {
    const auto& [name, number] = c.id_to_fd_map[k];
    const int fd = received[k]->get();
    if (number) {
      streams[*number] = fd;
      continue;
    }
    plan.keep->push_back(fd);
    for (std::size_t a = 1; a < plan.argv.size(); ++a) {
      if (plan.argv[a] == name) plan.argv[a] = std::to_string(fd);
    }
  }
  // The relay starts before the child, so that a relay that cannot start
  // ends the conversation with no child to wait for; it ends when the last
  // write end (ours, then the child's) is closed.
  Fd log_write;
  if (c.syslog_stdout.enabled) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    Fd log_read(p[0]);
    log_write.reset(p[1]);
    streams[1] = log_write.get();
    std::string key = c.syslog_stdout.key.value_or(filenameext::basename(plan.program));
    const bool relaying = start_thread([fd = std::move(log_read), key = std::move(key),
                                        relay_place = std::move(*relay_place)]() mutable {
      try {
        relay_to_syslog(std::move(fd), std::move(key));
      } catch (...) {
        try {
          std::fprintf(stderr, "q4-forker: syslog relay ended: %s\n", current_exn_text().c_str());
        } catch (...) {
        }
      }
    });
    if (!relaying) {
      std::fprintf(stderr, "q4-forker: conversation refused: no thread for the syslog relay\n");
      place.release();
      refuse(conn.get());
      return;
    }
  }
  if (c.redirect_stderr_to_stdout) streams[2] = streams[1];
  for (int s = 0; s < 3; ++s) plan.fd_operations.push_back(spawn::Dup2{streams[s], s});

  const pid_t pid = spawn::start(plan);
  received.clear();
  devnull.reset();
  log_write.reset();
  try {
    fecomms::write_raw_rpc(conn.get(), fe::Execed{pid});
  } catch (...) {
    conn.reset();
  }
  watch_child(conn, pid, place);
}

// Descriptors 0 to 2 must be open so that no socket or file of a
// conversation takes their numbers.
void hold_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int n = ::open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

}  // namespace

void run(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  hold_standard_descriptors();
  const Fd listener = fecomms::open_unix_domain_sock_server(o.socket_path);
  check_syscall("chmod", o.socket_path, [&] { return ::chmod(o.socket_path.c_str(), 0600); });
  const std::string dir = filenameext::dirname(o.socket_path);
  if (o.control_fd >= 0) {
    (void)::write(o.control_fd, "ready\n", 6);
    std::thread([fd = o.control_fd, path = o.socket_path] {
      char buf[64];
      for (;;) {
        if (retry_eintr([&] { return ::read(fd, buf, sizeof buf); }) <= 0) break;
      }
      ::unlink(path.c_str());
      ::_exit(0);
    }).detach();
  }
  // Detached threads use these until the process ends.
  auto* conversations = new Slots(o.max_threads);
  auto* relays = new Slots(o.max_threads);
  Refused refused(o.setup_timeout);
  for (;;) {
    refused.wait_for(listener.get());
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);  // wait for descriptors to free up
      continue;
    }
    auto place = conversations->take();
    // The thread takes the connection over once it runs; until then (and
    // for good when no thread starts) it stays here.
    if (place && start_thread([c = conn.get(), place = std::move(*place), dir, timeout = o.setup_timeout,
                               relays]() mutable {
          try {
            converse(Fd(c), std::move(place), dir, timeout, *relays);
          } catch (...) {
            try {
              std::fprintf(stderr, "q4-forker: conversation ended: %s\n", current_exn_text().c_str());
            } catch (...) {
            }
          }
        })) {
      (void)conn.release();
      continue;
    }
    std::fprintf(stderr, "q4-forker: conversation refused: no thread to serve it\n");
    refused.add(std::move(conn));
  }
}

}  // namespace q4::forker_stand_in
