// Child processes, temporary directories and a small switch client for the tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message-switch/unix/protocol_unix.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::test {

namespace fs = std::filesystem;
namespace core = message_switch_core;
namespace proto = core::protocol;
namespace pu = message_switch_unix::protocol_unix;

// Runs a real switch binary as a child process in a scratch directory and talks to it over its
// Unix socket. start_switch spawns the process and waits for its socket file; a Client then
// connects, logs in and sends its commands through must, which turns an error answer into an
// exception. Declare the directory before the Child that uses it: destruction runs in reverse, so
// the process is dead before its files are removed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "q4-switch-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the mutable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A child process with its standard output (and error) in a file.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(std::vector<std::string> argv, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 1 must be open before it is duplicated; both streams then share one file offset
    // and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The pointers in args borrow from argv, which outlives this call. A failed spawn leaves -1,
    // which kill_now ignores.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // The source is left with -1, so one object alone kills and reaps the process.
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    kill_now();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  void kill_now() {
    // kill treats 0 and -1 as whole groups of processes, so neither may reach it.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Once reaped, the number may be reused by another process; clearing it makes a second call
    // harmless.
    pid = -1;
  }
  ~Child() { kill_now(); }
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool wait_until(const std::function<bool()>& cond, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check counts a condition that came true during the final sleep.
  return cond();
}

inline Child start_switch(const TempDir& dir, const std::string& sock) {
  Child c({Q4_SWITCH_BIN, "--socket", sock, "--state", dir / "state.json", "--trace", dir / "trace.txt"},
          dir / "switch.out");
  wait_until([&] {
    struct stat st{};
    return ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  });
  return c;
}

// A logged-in connection to the switch.
struct Client {
  std::shared_ptr<pu::Connection> conn;
  explicit Client(const std::string& sock) : conn(pu::connect(sock)) { must(proto::in::Login{"test"}); }
  std::string must(const proto::in::t& command) {
    auto r = core::connection::rpc(*conn, command);
    if (!r) throw Failure("switch error: " + pu::server::pp_error(r.error()));
    return *r;
  }
  proto::message_id send_request(const std::string& queue, const std::string& payload, const std::string& reply) {
    auto body = must(proto::in::Send{queue, {payload, proto::message::Request{reply}}});
    auto id = proto::message_id_opt_of_rpc(jsonrpc::of_string(body));
    if (!id) throw Failure("switch error: no queue " + queue);
    return *id;
  }
  proto::out::transfer transfer(const std::string& queue, std::optional<std::string> from, double timeout) {
    return proto::out::transfer_of_rpc(jsonrpc::of_string(must(proto::in::Transfer{{from, timeout, {queue}}})));
  }
  void admin(std::vector<std::string> path) { must(proto::in::Get{std::move(path)}); }

  // Posts a request to `queue` with replies to `reply` (a queue the caller
  // made), and waits for the answer. A request sent before the server has
  // created its queue is refused, so it is sent again until it is taken.
  std::string call(const std::string& queue, const std::string& payload, const std::string& reply,
                   int polls = 20) {
    std::optional<proto::message_id> id;
    // Sending stops at the first identifier, so the request is queued once.
    wait_until([&] {
      id = proto::message_id_opt_of_rpc(
          jsonrpc::of_string(must(proto::in::Send{queue, {payload, proto::message::Request{reply}}})));
      return id.has_value();
    });
    if (!id) return "(queue never created)";
    for (int i = 0; i < polls; ++i) {
      for (const auto& [mid, m] : transfer(reply, std::nullopt, 1.0).messages) {
        // Acknowledged before the identifier is compared, so a leftover reply to an earlier call
        // is dropped and does not come back on the next poll.
        must(proto::in::Ack{mid});
        if (std::get<proto::message::Response>(m.kind).id == *id) return m.payload;
      }
    }
    return "(no reply)";
  }
};

}  // namespace q4::test
