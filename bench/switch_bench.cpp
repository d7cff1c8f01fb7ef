// BM_switch: a JSON-RPC request sent to a queue served by the queue server,
// its reply taken from the caller's own queue and acknowledged.
// BM_unix_http: the same request posted over HTTP to the service framework's
// Unix-socket server (one connection per exchange, a thread per connection).
// Items per second are requests per second over all callers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "brel-idl/lib/brel_service_server.h"
#include "message-switch/unix/protocol_unix.h"
#include "base/numbers.h"
#include "rpc/src/lib/jsonrpc.h"

namespace {

namespace fs = std::filesystem;
namespace core = q4::message_switch_core;
namespace proto = core::protocol;
namespace pu = q4::message_switch_unix::protocol_unix;

const std::string kPayload = R"({"method":"echo","params":["hello"],"id":1})";

struct World {
  std::string dir;
  std::string sock;
  std::string http_sock;
  pid_t pid = -1;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "q4-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    sock = dir + "/sock";
    http_sock = dir + "/http";
    char* argv[] = {const_cast<char*>(Q4_SWITCH_BIN), const_cast<char*>("--socket"), sock.data(), nullptr};
    posix_spawn_file_actions_t fa;  // the switch must not hold the caller's output open
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, Q4_SWITCH_BIN, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    pu::set_retry_interval(0.01);
    auto echo = [](const std::string& payload) {
      const auto [v, id, call] = q4::jsonrpc::version_id_and_call_of_string(payload);
      return q4::jsonrpc::string_of_response(q4::rpc::success(call.params.at(0)));
    };
    (void)pu::server::listen(echo, sock, "bench.q");
    start_http();
  }
  ~World() {
    ::kill(pid, SIGKILL);
    fs::remove_all(dir);
  }
  void start_http() {
    const q4::brel_service::rpcfn echo = [](const q4::rpc::Call& c) { return q4::rpc::success(c.params.at(0)); };
    auto handler = [echo](int fd) {
      q4::brel_service::http_handler([](const std::string& body) { return q4::jsonrpc::call_of_string(body); },
                                     [](const q4::rpc::Response& r) { return q4::jsonrpc::string_of_response(r); },
                                     echo, fd);
    };
    const auto server = q4::brel_service::make_socket_server(http_sock, handler);
    std::thread([server] { q4::brel_service::serve_forever(server); }).detach();
  }
};

// Built once and never destroyed (server threads outlive main); the switch
// child is stopped when the program exits.
World& world() {
  static World* w = [] {
    auto* made = new World();
    std::atexit([] { ::kill(world().pid, SIGKILL); });
    return made;
  }();
  return *w;
}

void BM_switch(benchmark::State& state) {
  auto& w = world();
  auto conn = pu::connect(w.sock);
  (void)core::connection::rpc(*conn, proto::in::Login{"bench"});
  const std::string reply = "bench.reply." + std::to_string(state.thread_index());
  (void)core::connection::rpc(*conn, proto::in::CreateTransient{reply});
  std::optional<std::string> from;
  for (auto _ : state) {
    (void)core::connection::rpc(*conn, proto::in::Send{"bench.q", {kPayload, proto::message::Request{reply}}});
    while (true) {
      const auto body = core::connection::rpc(*conn, proto::in::Transfer{{from, 5.0, {reply}}});
      const auto t = proto::out::transfer_of_rpc(q4::jsonrpc::of_string(*body));
      if (t.messages.empty()) continue;
      from = t.next;
      for (const auto& [id, m] : t.messages) (void)core::connection::rpc(*conn, proto::in::Ack{id});
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_unix_http(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto conn = pu::connect(w.http_sock);
    const auto r = core::connection::rpc(*conn, proto::in::Send{"q", {kPayload, proto::message::Request{"r"}}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_switch)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_unix_http)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
