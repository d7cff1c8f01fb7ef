// BM_switch: a JSON-RPC request posted through the request/reply client to a
// queue served by the queue server, waiting for its reply.
// BM_unix_http: the same request posted over HTTP to the service framework's
// Unix-socket server (one connection per exchange, a thread per connection).
// Items per second are requests per second over all callers.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "brel-idl/lib/brel_service_server.h"
#include "message-switch/unix/client/client.h"
#include "rpc/src/lib/jsonrpc.h"
#include "testing/switch/switch.h"

namespace {

namespace client = q4::message_switch_unix::protocol_unix::client;
namespace core = q4::test::core;
namespace proto = q4::test::proto;
namespace pu = q4::test::pu;

const std::string kPayload = R"({"method":"echo","params":["hello"],"id":1})";

struct World {
  q4::test::TempDirectory dir{"q4-bench"};
  std::string sock = dir.path("sock");
  std::string http_sock = dir.path("http");
  q4::test::Child sw = q4::test::start_switch(dir, sock);
  std::shared_ptr<client::t> caller;
  World() {
    pu::retry_interval().set(0.01);
    auto echo = [](const std::string& payload) {
      const auto [v, id, call] = q4::jsonrpc::version_id_and_call_of_string(payload);
      return q4::jsonrpc::string_of_response(q4::rpc::success(call.params.at(0)));
    };
    (void)pu::server::listen(echo, sock, "bench.q");
    caller = *client::connect(sock);
    start_http();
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
    std::atexit([] { world().sw.kill_now(); });
    return made;
  }();
  return *w;
}

void BM_switch(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const auto r = client::rpc(*w.caller, "bench.q", std::nullopt, kPayload);
    if (!r) state.SkipWithError(client::pp_error(r.error()).c_str());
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
