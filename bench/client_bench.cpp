// The management-API client's own cost per call under the identity
// abstraction: encoding the arguments, the answer handling and decoding a
// small result, beside calling the same rpc function directly with a call
// built beforehand. Two rpc functions: an in-memory JSON-RPC exchange (the
// call written as text, a prebuilt answer text read back), as a transport does
// it without the wire; and a bare copy of a prebuilt response, which leaves
// the client's work alone in view. Printed at the end: the ratios of each
// pair (target for the exchange: at most 2).
#include <benchmark/benchmark.h>

#include <string>

#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"
#include "sarn-client/client.h"
#include "time_ratios.h"

namespace {

using q4::rpc::Value;
namespace rpc = q4::rpc;

const std::string kSession = "OpaqueRef:8c2b7d6e-4f3a-4e1b-9a2c-5d6e7f8a9b0c";
const std::string kTask = "OpaqueRef:1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

// A JSON-RPC exchange in memory: the call as text, the answer from text.
rpc::Response exchange(const rpc::Call& c) {
  static const std::string answer = R"({"result":"VM.start on host-07","error":null,"id":0})";
  benchmark::DoNotOptimize(q4::jsonrpc::string_of_call(c));
  return q4::jsonrpc::response_of_string(answer);
}

rpc::Response copy_of_answer(const rpc::Call&) {
  static const rpc::Response answer = rpc::success(Value::String("VM.start on host-07"));
  return answer;
}

const rpc::Call& prebuilt() {
  static const rpc::Call* c = new rpc::Call{"task.get_name_label", {Value::String(kSession), Value::String(kTask)}};
  return *c;
}

void client_exchange(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(q4::client::Client.Task.get_name_label(exchange, kSession, kTask));
}

void direct_exchange(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(exchange(prebuilt()));
}

void client_copy(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(q4::client::Client.Task.get_name_label(copy_of_answer, kSession, kTask));
}

void direct_copy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(copy_of_answer(prebuilt()));
}

BENCHMARK(client_exchange);
BENCHMARK(direct_exchange);
BENCHMARK(client_copy);
BENCHMARK(direct_copy);

}  // namespace

int main(int argc, char** argv) {
  return q4::bench::run_with_ratios(
      argc, argv,
      {{"client call over direct call, JSON-RPC in memory", "client_exchange", "direct_exchange", "target <= 2"},
       {"client call over direct call, response copy", "client_copy", "direct_copy", "the client's work alone"}});
}
