// The record and enumeration layers of the management API's data model.
// Items are records (Cluster) or set elements (vm_operations); the floor of
// each is a deep copy of the RPC value decoded, which allocates what a decoder
// must allocate and checks nothing. Printed at the end: items/s, ns/item and
// the ratio of each to its floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/gen/api_records.h"

namespace {

using q4::rpc::Value;
namespace api = q4::api;

Value S(std::string s) { return Value::String(std::move(s)); }

const Value& cluster_value() {
  // Built on the first call and never deleted, so the reference stays valid until the program
  // ends. The benchmarks fetch it before their loops, which keeps construction out of the timing.
  static const Value* v = new Value(Value::Dict({
      {"uuid", S("6c1b8e2a-5d1f-4f0e-9f6b-3f3c8d2e7a10")},
      {"cluster_hosts", Value::Enum({S("OpaqueRef:0b6f1f7e-6a3e-4f3c-9a0e-1d4f5e6a7b81"),
                                     S("OpaqueRef:1c7a2e8f-7b4f-4a4d-8b1f-2e5a6f7b8c92"),
                                     S("OpaqueRef:2d8b3f9a-8c5a-4b5e-9c2a-3f6b7a8c9da3")})},
      {"pending_forget", Value::Enum({})},
      {"cluster_token", S("e0b6d8a2c4f1")},
      {"cluster_stack", S("corosync")},
      {"allowed_operations", Value::Enum({S("add"), S("remove"), S("disable"), S("destroy")})},
      {"current_operations", Value::Dict({{"OpaqueRef:3e9c4a0b-9d6b-4c6f-8d3b-4a7c8b9d0eb4", S("enable")}})},
      {"pool_auto_join", Value::Bool(true)},
      {"token_timeout", Value::Float(20.0)},
      {"token_timeout_coefficient", Value::Float(1.0)},
      {"cluster_config", Value::Dict({{"token", S("20000")}, {"token_coefficient", S("1000")}})},
      {"other_config", Value::Dict({{"created_by", S("admin")}, {"site", S("rack-4")}})},
  }));
  return *v;
}

const Value& operations_value() {
  static const Value* v = [] {
    const char* names[] = {"start",      "clean_shutdown", "hard_shutdown", "clean_reboot",  "hard_reboot",
                           "suspend",    "resume",         "pause",         "unpause",       "snapshot",
                           "checkpoint", "clone",          "copy",          "export",        "destroy",
                           "migrate_send", "pool_migrate", "changing_VCPUs_live", "send_trigger", "csvm"};
    q4::rpc::Enum l;
    for (const char* n : names) l.push_back(S(n));
    return new Value(Value::Enum(std::move(l)));
  }();
  return *v;
}

void cluster_t_of_rpc(benchmark::State& state) {
  const Value& v = cluster_value();
  // DoNotOptimize keeps the compiler from dropping the unused result. The temporary record dies
  // within the iteration, so freeing it is timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(api::cluster_t_of_rpc(v));
  state.SetItemsProcessed(state.iterations());
}

void rpc_of_cluster_t(benchmark::State& state) {
  // Decoded once ahead of the loop, so that encoding alone is timed.
  const api::cluster_t r = api::cluster_t_of_rpc(cluster_value());
  for (auto _ : state) benchmark::DoNotOptimize(api::rpc_of_cluster_t(r));
  state.SetItemsProcessed(state.iterations());
}

void copy_cluster_value(benchmark::State& state) {
  const Value& v = cluster_value();
  for (auto _ : state) {
    // The copy is destroyed in each iteration, so the floor pays for freeing memory just as the
    // decoders do.
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void vm_operations_set_of_rpc(benchmark::State& state) {
  const Value& v = operations_value();
  for (auto _ : state) benchmark::DoNotOptimize(api::vm_operations_set_of_rpc(v));
  // One iteration decodes the whole list, so 20 operations count as 20 items.
  // copy_operations_value counts the same way, which keeps the ratio between the two meaningful.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.as_enum().size()));
}

void copy_operations_value(benchmark::State& state) {
  const Value& v = operations_value();
  for (auto _ : state) {
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.as_enum().size()));
}

// Registration uses the function's name, and main looks rates up by that name: after a rename on
// one side, the summary line silently disappears.
BENCHMARK(cluster_t_of_rpc);
BENCHMARK(rpc_of_cluster_t);
BENCHMARK(copy_cluster_value);
BENCHMARK(vm_operations_set_of_rpc);
BENCHMARK(copy_operations_value);

// Keeps each benchmark's items per second for the summary printed at the end.
class Rates : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions the library also reports aggregates such as mean and stddev. Single runs
      // are stored too, but the median is reported after them and overwrites their value.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) per_s[r.run_name.function_name] = it->second.value;
    }
    // The base class still prints the usual table; without this call only the summary would
    // appear.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_s;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rates rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  auto& m = rates.per_s;
  auto line = [&](const char* name, const char* unit, const char* floor) {
    // A benchmark left out by a filter has no entry. Testing count first also matters because
    // m[name] would insert a zero, and a zero rate cannot be divided by.
    if (!m.count(name) || !m.count(floor) || m[name] <= 0) return;
    // Rates are inverted to give times, so the time ratio is the floor's rate over this one's. At
    // 2,000,000 items/s against a floor of 4,000,000, this prints 500.0 ns and 2.00x.
    std::printf("%-26s %12.0f %s/s %8.1f ns/%s  %5.2fx the time of %s\n", name, m[name], unit, 1e9 / m[name], unit,
                m[floor] / m[name], floor);
  };
  std::printf("\nsummary:\n");
  line("cluster_t_of_rpc", "record", "copy_cluster_value");
  // Encoding starts from a record, yet is measured against copying the RPC value, which has the
  // same shape as what it must build.
  line("rpc_of_cluster_t", "record", "copy_cluster_value");
  line("vm_operations_set_of_rpc", "item", "copy_operations_value");
  benchmark::Shutdown();
  return 0;
}
