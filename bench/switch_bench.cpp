// BM_switch: a JSON-RPC request posted through the request/reply client to a
// queue served by the queue server, waiting for its reply.
// BM_unix_http: the same request posted over HTTP to the service framework's
// Unix-socket server (one connection per exchange, a thread per connection).
// Items per second are requests per second over all callers. After the runs
// the program prints, per number of callers, the cost of the switch path
// relative to the socket path measured in the same run (socket requests per
// second over switch requests per second; the median with repetitions).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "brel-idl/lib/brel_service_server.h"
#include "message-switch/testing/switch.h"
#include "message-switch/unix/client/client.h"
#include "rpc/src/lib/jsonrpc.h"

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
  // Without the trace file, a test aid that would add a file write to every exchange.
  q4::test::Child sw = q4::test::start_switch(dir, sock, q4::test::Switch_trace::off);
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

// Keeps the request rate of each (benchmark, callers) run.
class Rates final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[{r.run_name.function_name, r.threads}] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (const int callers : {1, 16}) {
      const auto sw = rates_.find({"BM_switch", callers});
      const auto http = rates_.find({"BM_unix_http", callers});
      if (sw == rates_.end() || http == rates_.end() || sw->second <= 0) continue;
      std::printf("switch path / socket path at %2d caller%s %6.2f  (target <= 2)\n", callers, callers == 1 ? " " : "s",
                  http->second / sw->second);
    }
  }

 private:
  std::map<std::pair<std::string, int>, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rates reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::fflush(stdout);
  return 0;
}
