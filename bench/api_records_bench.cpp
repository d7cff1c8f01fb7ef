// The management API's largest records on the path of a real answer.
//
// vM_t_of_rpc and host_t_of_rpc on one realistic record, its integers as Int
// and as String (the form XML-RPC delivers), beside a deep copy of the same
// value as the floor. Then a whole VM.get_all_records answer of N VMs: the
// XML-RPC text read into an RPC value (parse), that value decoded into
// records (decode), both (end to end), xmlrpc-c reading the same text (its
// parse only), expat alone walking the text with no tree (the floor of any
// reader built on it) and a deep copy of the parsed value. Printed at the end: the
// ratios against their targets and, for 10,000 VMs, the peak of the heap
// while parsing and decoding beside the size of the text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/xml_floors.h"
#include "rpc/src/lib/rpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/testing/realistic_records.h"

// Heap accounting for the memory figures: every operator new and delete of
// the program is counted while `counting` is on.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::int64_t now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p && counting.load(std::memory_order_relaxed)) live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using q4::rpc::Value;
namespace api = q4::api;
namespace xmlrpc = q4::xmlrpc;

using q4::api::testing::realistic_host;
using q4::api::testing::realistic_vm;
using q4::api::testing::sample_ref;

// The value as an XML-RPC reader delivers it: integers as Strings.
Value through_xmlrpc(const Value& v) { return xmlrpc::of_string(xmlrpc::to_string(v)); }

struct Sample {
  Value ints, texts;
};

const Sample& vm_sample() {
  static const Sample* s = [] {
    const Value v = api::rpc_of_vM_t(realistic_vm(42));
    return new Sample{v, through_xmlrpc(v)};
  }();
  return *s;
}

const Sample& host_sample() {
  static const Sample* s = [] {
    const Value v = api::rpc_of_host_t(realistic_host(3));
    return new Sample{v, through_xmlrpc(v)};
  }();
  return *s;
}

template <auto Decode>
void decode_one(benchmark::State& state, const Value& v) {
  for (auto _ : state) benchmark::DoNotOptimize(Decode(v));
  state.SetItemsProcessed(state.iterations());
}

void copy_one(benchmark::State& state, const Value& v) {
  for (auto _ : state) {
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void vM_t_of_rpc_ints(benchmark::State& s) { decode_one<api::vM_t_of_rpc>(s, vm_sample().ints); }
void vM_t_of_rpc_texts(benchmark::State& s) { decode_one<api::vM_t_of_rpc>(s, vm_sample().texts); }
void copy_vm_value(benchmark::State& s) { copy_one(s, vm_sample().texts); }
void host_t_of_rpc_ints(benchmark::State& s) { decode_one<api::host_t_of_rpc>(s, host_sample().ints); }
void host_t_of_rpc_texts(benchmark::State& s) { decode_one<api::host_t_of_rpc>(s, host_sample().texts); }
void copy_host_value(benchmark::State& s) { copy_one(s, host_sample().texts); }

BENCHMARK(vM_t_of_rpc_ints);
BENCHMARK(vM_t_of_rpc_texts);
BENCHMARK(copy_vm_value);
BENCHMARK(host_t_of_rpc_ints);
BENCHMARK(host_t_of_rpc_texts);
BENCHMARK(copy_host_value);

// The XML-RPC text of a successful VM.get_all_records answer of n VMs, as the
// server writes it: {Status: "Success", Value: {ref: record, ...}}.
const std::string& answer(std::int64_t n) {
  static auto* texts = new std::map<std::int64_t, std::string>;
  auto& text = (*texts)[n];
  if (text.empty()) {
    q4::rpc::Dict records;
    records.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < std::uint64_t(n); ++i)
      records.emplace_back(sample_ref(1, i), api::rpc_of_vM_t(realistic_vm(i)));
    text = xmlrpc::string_of_response(q4::rpc::success(Value::Dict(std::move(records))));
  }
  return text;
}

// The records, which the response reader has taken out of the envelope.
const Value& answer_value(const q4::rpc::Response& r) { return r.contents; }

void answer_parse(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(xmlrpc::response_of_string(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void answer_decode(benchmark::State& state) {
  const q4::rpc::Response r = xmlrpc::response_of_string(answer(state.range(0)));
  const Value& v = answer_value(r);
  for (auto _ : state) benchmark::DoNotOptimize(api::ref_VM_to_vM_t_map_of_rpc(v));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void answer_end_to_end(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  for (auto _ : state) {
    const q4::rpc::Response r = xmlrpc::response_of_string(text);
    benchmark::DoNotOptimize(api::ref_VM_to_vM_t_map_of_rpc(answer_value(r)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void answer_copy(benchmark::State& state) {
  const q4::rpc::Response r = xmlrpc::response_of_string(answer(state.range(0)));
  const Value& v = answer_value(r);
  for (auto _ : state) {
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void answer_xmlrpc_c(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 1 << 30);
  for (auto _ : state) q4::bench::xmlrpc_c_parse_response(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void answer_expat(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  for (auto _ : state) q4::bench::expat_walk(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define Q4_ANSWER_SIZES ->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
BENCHMARK(answer_parse) Q4_ANSWER_SIZES;
BENCHMARK(answer_decode) Q4_ANSWER_SIZES;
BENCHMARK(answer_end_to_end) Q4_ANSWER_SIZES;
BENCHMARK(answer_copy) Q4_ANSWER_SIZES;
BENCHMARK(answer_xmlrpc_c) Q4_ANSWER_SIZES;
BENCHMARK(answer_expat) Q4_ANSWER_SIZES;

// Keeps each run's CPU time per iteration, in seconds, keyed "name/arg" (the
// median when repetitions are asked for).
class Times : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      seconds[key] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// The heap figures of parsing and decoding the answer of n VMs, once.
void print_memory(std::int64_t n) {
  const std::string& text = answer(n);
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  auto r = std::make_unique<q4::rpc::Response>(xmlrpc::response_of_string(text));
  const std::int64_t parse_peak = peak_bytes, value_bytes = live_bytes;
  peak_bytes = live_bytes.load();
  auto records = std::make_unique<api::ref_VM_to_vM_t_map>(api::ref_VM_to_vM_t_map_of_rpc(answer_value(*r)));
  const std::int64_t decode_peak = peak_bytes, records_bytes = live_bytes - value_bytes;
  counting = false;
  const double mb = 1e6, t = static_cast<double>(text.size());
  std::printf("memory, %" PRId64 " VMs: text %.1f MB; parse peak %.1f MB (%.2fx the text), value kept %.1f MB; "
              "decode peak %.1f MB (value and records, %.2fx the text), records kept %.1f MB (%.2fx)\n",
              n, t / mb, double(parse_peak) / mb, double(parse_peak) / t, double(value_bytes) / mb,
              double(decode_peak) / mb, double(decode_peak) / t, double(records_bytes) / mb,
              double(records_bytes) / t);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("record sizes as XML-RPC: VM %zu bytes, host %zu bytes; answer of 1,000 VMs %zu bytes\n",
              xmlrpc::to_string(vm_sample().ints).size(), xmlrpc::to_string(host_sample().ints).size(),
              answer(1000).size());
  Times times;
  benchmark::RunSpecifiedBenchmarks(&times);
  auto& s = times.seconds;
  auto have = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (!s.count(k) || s[k] <= 0) return false;
    return true;
  };
  std::printf("\nsummary (CPU time):\n");
  for (const auto& [name, floor] : {std::pair{"vM_t_of_rpc_ints", "copy_vm_value"},
                                    {"vM_t_of_rpc_texts", "copy_vm_value"},
                                    {"host_t_of_rpc_ints", "copy_host_value"},
                                    {"host_t_of_rpc_texts", "copy_host_value"}})
    if (have({name, floor}))
      std::printf("%-22s %8.2f us/record  %5.2fx the time of %s\n", name, s[name] * 1e6, s[name] / s[floor], floor);
  for (const char* n : {"1000", "10000"}) {
    const std::string parse = std::string("answer_parse/") + n, decode = std::string("answer_decode/") + n,
                      e2e = std::string("answer_end_to_end/") + n, xc = std::string("answer_xmlrpc_c/") + n,
                      copy = std::string("answer_copy/") + n, expat = std::string("answer_expat/") + n;
    if (!have({parse.c_str(), decode.c_str(), e2e.c_str(), xc.c_str(), copy.c_str(), expat.c_str()})) continue;
    std::printf("%s VMs: parse %.1f ms, decode %.1f ms, end to end %.1f ms; xmlrpc-c parse %.1f ms; "
                "expat alone %.1f ms; copy %.1f ms\n",
                n, s[parse] * 1e3, s[decode] * 1e3, s[e2e] * 1e3, s[xc] * 1e3, s[expat] * 1e3, s[copy] * 1e3);
    if (std::string(n) == "1000") {
      std::printf("  end to end / 50 ms                     %6.2f  (target <= 1)\n", s[e2e] / 0.050);
      std::printf("  expat alone / 50 ms                    %6.2f\n", s[expat] / 0.050);
    }
    std::printf("  (parse + decode) / xmlrpc-c parse      %6.2f  (target < 1)\n", (s[parse] + s[decode]) / s[xc]);
    std::printf("  end to end / xmlrpc-c parse            %6.2f  (target < 1)\n", s[e2e] / s[xc]);
    std::printf("  parse / expat alone                    %6.2f\n", s[parse] / s[expat]);
    std::printf("  decode / end to end                    %6.2f  (target <= 0.33)\n", s[decode] / s[e2e]);
    std::printf("  decode / deep copy of the value        %6.2f\n", s[decode] / s[copy]);
  }
  print_memory(10000);
  benchmark::Shutdown();
  return 0;
}
