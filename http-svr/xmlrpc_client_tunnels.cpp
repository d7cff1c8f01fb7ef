// Reusable tunnels: the liveness probe with its watchdog, and tunnels taken
// from the cache or made fresh until one passes the probe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "base/syscall.h"
#include "http-svr/buf_io.h"
#include "http-svr/internal/xmlrpc_client_log.h"
#include "http-svr/xmlrpc_client.h"
#include "http-svr/xmlrpc_tree.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stunnel/stunnel_cache.h"
#include "uuid/lib/uuidv4.h"

namespace q4::xmlrpc_client {
namespace {

using detail::stunnel_log;

constexpr double kProbeReadTimeout = 15.0;
// The probe's answer is a few hundred bytes; a longer one is refused before
// it is read.
constexpr std::int64_t kProbeAnswerLimit = 8 << 10;

// Whether the probe's answer says the server is alive: the fault naming the
// probe's method back, or a success holding the UUID as bare text.
bool alive_answer(const xmlrpc_tree::response& r, const std::string& method, const xml::Xml& param) {
  if (const auto* f = std::get_if<xmlrpc_tree::Failure>(&r))
    return f->code == "MESSAGE_METHOD_UNKNOWN" && f->params == std::vector<std::string>{method};
  if (const auto* s = std::get_if<xmlrpc_tree::Success>(&r)) return s->values == std::vector<xml::Xml>{param};
  return false;
}

bool probe(int fd) {
  try {
    const std::string uuid = uuidv4::make();
    const std::string method = "system.isAlive:" + uuid;
    const xml::Xml param = xmlrpc_tree::to::string(uuid);
    const std::string body = xml::to_string(xmlrpc_tree::to::methodCall(method, {param}));
    const http::request::t request = xmlrpc("/", {.version = "1.1", .keep_alive = true, .body = body});
    return http_client::rpc(fd, request, [&](const http::response::t& head, int s) {
      if (!head.content_length) {
        stunnel_log().debug("check_reusable: no content-length from known-invalid URI: connection not reusable");
        return false;
      }
      const std::int64_t length = *head.content_length;
      if (length < 0) throw Invalid_content_length(length);
      const std::int64_t limit = std::min(kProbeAnswerLimit, max_response_length().get());
      if (length > limit) throw Response_too_large(length, limit);
      buf_io::t in = buf_io::of_fd(s);
      const std::string answer = buf_io::really_input_buf(in, static_cast<std::size_t>(length), kProbeReadTimeout);
      if (alive_answer(xmlrpc_tree::from::methodResponse(xml::parse_string(answer)), method, param)) return true;
      stunnel_log().debug("check_reusable: unexpected response: connection not reusable: %s", answer.c_str());
      return false;
    });
  } catch (...) {
    stunnel_log().debug("check_reusable: caught exception %s; assuming not reusable", current_exn_text().c_str());
    return false;
  }
}

// A tunnel that is released (disconnected) when it goes out of scope unless
// handed out with `take`, so that every path that does not give it to the
// caller releases it: a failure there is logged, and what was under way
// (a result or an exception) goes on.
class Held {
 public:
  explicit Held(stunnel::t x) : x_(std::move(x)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (!x_) return;
    try {
      stunnel::disconnect(*x_);
    } catch (...) {
      try {
        stunnel_log().warn("get_reusable_stunnel: releasing a tunnel failed: %s", current_exn_text().c_str());
      } catch (...) {
      }
    }
  }

  const stunnel::t& operator*() const { return *x_; }
  const stunnel::t* operator->() const { return &*x_; }
  stunnel::t take() {
    stunnel::t x = std::move(*x_);
    x_.reset();
    return x;
  }
  // Disconnects the tunnel now, letting a failure through.
  void disconnect() {
    stunnel::t x = take();
    stunnel::disconnect(x);
  }

 private:
  std::optional<stunnel::t> x_;
};

enum class Verdict { none, not_fired, fired };

// Waits on `wake` for at most `seconds`; readable in time: not fired; else
// the process gets SIGTERM: fired. A failing wait leaves no verdict.
void watch(int wake, double seconds, std::int64_t pid, std::atomic<Verdict>& verdict) {
  try {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(seconds, 0.0)));
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      pollfd p{wake, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 3600 * 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 1 && (p.revents & POLLIN)) {
        verdict = Verdict::not_fired;
        return;
      }
      if (n == 0 && clock::now() < deadline) continue;
      break;
    }
    stunnel_log().warn("Watchdog fired: killing pid: %lld", static_cast<long long>(pid));
    if (forkhelpers::is_process_id(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
    verdict = Verdict::fired;
  } catch (...) {
    // Logging failed; no verdict.
  }
}

}  // namespace

bool check_reusable(int fd, std::int64_t pid) {
  int p[2];
  check_syscall("pipe", "", [&] { return ::pipe2(p, O_CLOEXEC); });
  const unixext::Fd wake_read(p[0]), wake_write(p[1]);
  std::atomic<Verdict> verdict{Verdict::none};
  std::thread watchdog(watch, wake_read.get(), watchdog_timeout().get(), pid, std::ref(verdict));
  bool alive = false;
  try {
    alive = probe(fd);
  } catch (...) {
    // An exception out of the probe (its own logging failed) is no result.
  }
  const ssize_t sent = retry_eintr([&] { return ::write(wake_write.get(), "x", 1); });
  const int write_error = errno;
  watchdog.join();  // without the byte it ends when its time is up
  if (sent != 1) throw Unix_error(write_error, "write", "");
  return verdict == Verdict::not_fired && alive;
}

void assert_dest_is_ok(const std::string& host) {
  const auto ok = hooks::destination_is_ok().get();
  if (ok && !ok(host)) {
    stunnel_log().error("Destination host has been marked as offline. Aborting");
    throw Stunnel_connection_failed();
  }
}

stunnel::t get_reusable_stunnel(const std::string& host, std::int64_t port, std::optional<bool> verify_cert,
                                bool use_fork_exec_helper, const stunnel::log_fn& write_to_log) {
  // No retry can cure a refused endpoint: it is raised before anything starts.
  stunnel::check_endpoint(host, port);
  const bool verified = stunnel::must_verify_cert(verify_cert);
  const auto lport = static_cast<long long>(port);
  for (;;) {
    std::optional<Held> x;
    try {
      x.emplace(stunnel_cache::remove(host, port, verified));
    } catch (const Not_found&) {
      break;
    }
    if (check_reusable((*x)->fd.get(), stunnel::getpid((*x)->pid))) return x->take();
    stunnel_log().debug("get_reusable_stunnel: Found non-reusable stunnel in the cache. disconnecting from %s:%lld",
                        host.c_str(), lport);
    x->disconnect();
  }
  stunnel_log().debug("get_reusable_stunnel: stunnel cache is empty; creating a fresh connection to %s:%lld",
                      host.c_str(), lport);
  const std::int64_t attempts = reusable_attempts().get();
  const double pause = reusable_retry_pause().get();
  const std::string pause_text = detail::fixed2(pause);
  for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
    std::optional<Held> x;
    try {
      x.emplace(stunnel::connect(host, port,
                                 {.unique_id = get_new_stunnel_id(),
                                  .use_fork_exec_helper = use_fork_exec_helper,
                                  .write_to_log = write_to_log,
                                  .verify_cert = verified,
                                  .extended_diagnosis = false}));
    } catch (...) {
      const std::string e = current_exn_text();
      assert_dest_is_ok(host);
      stunnel_log().error(
          "get_reusable_stunnel: fresh stunnel connection failed with exception: %s: delaying %s seconds before "
          "reconnecting to %s:%lld (attempt %lld / %lld)",
          e.c_str(), pause_text.c_str(), host.c_str(), lport, static_cast<long long>(attempt),
          static_cast<long long>(attempts));
      stunnel::pause_for(pause);
      continue;
    }
    if (check_reusable((*x)->fd.get(), stunnel::getpid((*x)->pid))) return x->take();
    assert_dest_is_ok(host);  // when it aborts, the tunnel is released on the way out
    stunnel_log().error(
        "get_reusable_stunnel: fresh stunnel failed reusable check; delaying %s seconds before reconnecting to "
        "%s:%lld (attempt %lld / %lld)",
        pause_text.c_str(), host.c_str(), lport, static_cast<long long>(attempt), static_cast<long long>(attempts));
    stunnel::pause_for(pause);
    x->disconnect();
  }
  stunnel_log().error("get_reusable_stunnel: failed to acquire a working stunnel to connect to %s:%lld", host.c_str(),
                      lport);
  throw Stunnel_connection_failed();
}

}  // namespace q4::xmlrpc_client
