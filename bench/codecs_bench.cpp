// Decode and encode speed of the JSON-RPC and XML-RPC codecs on 1 MB inputs,
// beside the libraries a user would otherwise pick (nlohmann-json for JSON,
// xmlrpc-c for XML-RPC) and raw expat with no tree as the floor. The C++
// decoders also report their allocations (calls of operator new) per MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/alloc_count.h"
#include "bench/rates.h"
#include "bench/xml_floors.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"

namespace {

using q4::rpc::Value;

// Builds one request and one response in memory, encodes each to text, and times decoding and
// encoding over that same data. The values and texts are function-local statics made on first use,
// each text coming from its value, so encoders and decoders of a format handle the same document.
// Every benchmark reports bytes processed by the length of that text, which makes the rates
// comparable. After the run, main divides pairs of those rates, looked up by benchmark name.
constexpr std::size_t kTarget = 1 << 20;

// A request whose one parameter holds nested Dicts and Enums of strings,
// integers and booleans, about 1 MB as JSON.
const q4::rpc::Call& json_call() {
  static const q4::rpc::Call call = [] {
    q4::rpc::Enum items;
    std::size_t size = 0;
    for (int i = 0; size < kTarget; ++i) {
      std::string id = std::to_string(i);
      // The index is padded with zeros to 12 digits, so i = 42 ends the uuid in 000000000042. The
      // subtraction is unsigned and needs an id of at most 12 characters.
      Value item = Value::Dict({
          {"uuid", Value::String("5f0c4a3e-7f1b-4c2d-9e8a-" + std::string(12 - id.size(), '0') + id)},
          {"name_label", Value::String("vm-" + id)},
          {"power_state", Value::String(i % 3 ? "Running" : "Halted")},
          {"memory", Value::Int(1073741824LL * (i % 7 + 1))},
          {"vcpus", Value::Int(i % 16 + 1)},
          {"is_template", Value::Bool(i % 5 == 0)},
          {"tags", Value::Enum({Value::String("prod"), Value::String("zone-" + std::to_string(i % 4))})},
          {"other", Value::Dict({{"a", Value::Int(i)}, {"b", Value::Bool(true)}, {"c", Value::String("x")}})},
      });
      // Each item is encoded once just to measure it, with one byte added for the comma after it.
      // This must come before the move below, which gives the item's contents away. The loop stops
      // with the first item that reaches kTarget, so the items overshoot it by less than one item.
      size += q4::jsonrpc::to_string(item).size() + 1;
      items.push_back(std::move(item));
    }
    return q4::rpc::Call{"VM.get_all_records", {Value::Dict({{"records", Value::Enum(std::move(items))}})}};
  }();
  return call;
}

const std::string& json_text() {
  static const std::string text = q4::jsonrpc::string_of_call(json_call());
  return text;
}

// A methodResponse holding an array of structs of 20 members, about 1 MB.
const q4::rpc::Response& xml_response() {
  static const q4::rpc::Response r = [] {
    q4::rpc::Enum structs;
    std::size_t size = 0;
    for (int i = 0; size < kTarget; ++i) {
      q4::rpc::Dict d;
      for (int m = 0; m < 20; ++m) {
        std::string key = "member_" + std::to_string(m);
        // Of the 20 members, 5 are integers (m = 0, 4, 8, 12, 16), 5 are booleans and 10 are
        // strings. The integers differ across structs: i = 2 and m = 4 give 44.
        if (m % 4 == 0)
          d.emplace_back(key, Value::Int32(i * 20 + m));
        else if (m % 4 == 1)
          d.emplace_back(key, Value::Bool(m % 2));
        else
          d.emplace_back(key, Value::String("value " + std::to_string(i) + "/" + std::to_string(m)));
      }
      Value v = Value::Dict(std::move(d));
      // Only the structs' own text counts towards kTarget; the enclosing array and response come
      // on top.
      size += q4::xmlrpc::to_string(v).size();
      structs.push_back(std::move(v));
    }
    return q4::rpc::success(Value::Enum(std::move(structs)));
  }();
  return r;
}

const std::string& xml_text() {
  static const std::string text = q4::xmlrpc::string_of_response(xml_response());
  return text;
}

void json_decode_q4(benchmark::State& state) {
  const std::string& text = json_text();
  q4::bench::Alloc_counter allocs;
  // The decoded call is a temporary, so freeing it is part of the timed work, as it is for the
  // nlohmann document below.
  for (auto _ : state) benchmark::DoNotOptimize(q4::jsonrpc::version_id_and_call_of_string(text));
  allocs.report(state, text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void json_encode_q4(benchmark::State& state) {
  const auto& call = json_call();
  std::size_t n = 0;
  for (auto _ : state) {
    std::string s = q4::jsonrpc::string_of_call(call);
    // The output's length is known only after encoding, so it is kept for the byte count after the
    // loop; it is the same in each pass.
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void json_decode_nlohmann(benchmark::State& state) {
  const std::string& text = json_text();
  q4::bench::Alloc_counter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  allocs.report(state, text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void xml_decode_q4(benchmark::State& state) {
  const std::string& text = xml_text();
  q4::bench::Alloc_counter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(q4::xmlrpc::response_of_string(text));
  allocs.report(state, text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void xml_encode_q4(benchmark::State& state) {
  const auto& r = xml_response();
  std::size_t n = 0;
  for (auto _ : state) {
    std::string s = q4::xmlrpc::string_of_response(r);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void xml_decode_xmlrpc_c(benchmark::State& state) {
  const std::string& text = xml_text();
  // xmlrpc-c refuses documents above a size limit, by default 512 KiB, which this input exceeds.
  // The limit is global to the process, and 64 << 20 raises it to 64 MiB.
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 64 << 20);
  for (auto _ : state) q4::bench::xmlrpc_c_parse_response(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void xml_decode_raw_expat(benchmark::State& state) {
  const std::string& text = xml_text();
  // Uses the same text as the two decoders above, so the difference in rate is the cost of what
  // they do beyond walking the XML.
  for (auto _ : state) q4::bench::expat_walk(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The function names registered here are the keys main passes to the ratios; renaming one means
// changing it there too.
BENCHMARK(json_decode_q4)->Unit(benchmark::kMillisecond);
BENCHMARK(json_encode_q4)->Unit(benchmark::kMillisecond);
BENCHMARK(json_decode_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_decode_q4)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_encode_q4)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_decode_xmlrpc_c)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_decode_raw_expat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Asking for both sizes also builds the inputs, so no benchmark pays for that on its first pass.
  std::printf("inputs: JSON request %zu bytes, XML-RPC methodResponse %zu bytes\n", json_text().size(),
              xml_text().size());
  q4::bench::Rates rates("bytes_per_second");
  // The collector serves as the display reporter and has to see the runs before ratios can be
  // asked of it.
  benchmark::RunSpecifiedBenchmarks(&rates);
  std::printf("\nratios (MB/s over MB/s):\n");
  rates.ratio("JSON decode / nlohmann", "json_decode_q4", "json_decode_nlohmann", "target >= 4");
  rates.ratio("JSON encode / JSON decode", "json_encode_q4", "json_decode_q4", "target > 1");
  rates.ratio("XML-RPC decode / xmlrpc-c", "xml_decode_q4", "xml_decode_xmlrpc_c", "target >= 2.5");
  // Here the floor is the numerator, so lower is better: expat at 300 MB/s against a decoder at
  // 200 MB/s gives 1.5, just within the target.
  rates.ratio("raw expat / XML-RPC decode", "xml_decode_raw_expat", "xml_decode_q4", "target <= 1.5");
  rates.ratio("XML-RPC encode / XML-RPC decode", "xml_encode_q4", "xml_decode_q4", "target > 1");
  benchmark::Shutdown();
  return 0;
}
