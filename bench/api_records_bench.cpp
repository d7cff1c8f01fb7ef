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
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/xml_floors.h"
#include "rpc/src/lib/rpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "sarn-types/api/gen/api_records.h"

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

// A UUID-shaped text, fixed for each (kind, i).
std::string uuid(unsigned kind, std::uint64_t i) {
  char b[40];
  std::snprintf(b, sizeof b, "%08x-%04x-4%03x-a%03x-%012" PRIx64, 0x5c0ffee0u + kind, unsigned(i % 0xffff),
                unsigned(kind * 7 % 0xfff), unsigned(i * 13 % 0xfff), i * 2654435761u % 0xffffffffffffu);
  return b;
}
std::string ref(unsigned kind, std::uint64_t i) { return "OpaqueRef:" + uuid(kind, i); }
template <class R>
R typed_ref(unsigned kind, std::uint64_t i) {
  return R{ref(kind, i)};
}

// A running HVM guest as a pool reports it: 84 fields, about 7 KB of XML-RPC.
api::vM_t vm(std::uint64_t i) {
  using O = api::vm_operations;
  api::vM_t v{};
  v.uuid = uuid(1, i);
  v.allowed_operations = {O::changing_dynamic_range, O::changing_VCPUs_live, O::pause, O::clean_shutdown,
                          O::clean_reboot, O::hard_shutdown, O::hard_reboot, O::suspend, O::snapshot,
                          O::checkpoint, O::snapshot_with_quiesce, O::pool_migrate, O::migrate_send,
                          O::send_sysrq, O::send_trigger, O::call_plugin, O::data_source_op, O::metadata_export};
  v.power_state = api::vm_power_state::Running;
  v.name_label = "web-" + std::to_string(i);
  v.name_description = "Web front end, rack " + std::to_string(i % 40);
  v.user_version = 1;
  v.suspend_VDI = {"OpaqueRef:NULL"};
  v.resident_on = typed_ref<api::ref_host>(2, i % 16);
  v.affinity = typed_ref<api::ref_host>(2, i % 16);
  v.memory_overhead = 37748736;
  v.memory_target = 4294967296;
  v.memory_static_max = 4294967296;
  v.memory_dynamic_max = 4294967296;
  v.memory_dynamic_min = 2147483648;
  v.memory_static_min = 1073741824;
  v.VCPUs_max = 4;
  v.VCPUs_at_startup = 4;
  v.actions_after_shutdown = api::on_normal_exit::destroy;
  v.actions_after_reboot = api::on_normal_exit::restart;
  v.actions_after_crash = api::on_crash_behaviour::restart;
  v.consoles = {typed_ref<api::ref_console>(3, i)};
  v.VIFs = {typed_ref<api::ref_VIF>(4, 2 * i), typed_ref<api::ref_VIF>(4, 2 * i + 1)};
  v.VBDs = {typed_ref<api::ref_VBD>(5, 3 * i), typed_ref<api::ref_VBD>(5, 3 * i + 1),
            typed_ref<api::ref_VBD>(5, 3 * i + 2)};
  v.HVM_boot_policy = "BIOS order";
  v.HVM_boot_params = {{"order", "cd"}, {"firmware", "bios"}};
  v.HVM_shadow_multiplier = 1.0;
  v.platform = {{"timeoffset", "0"},  {"device-model", "dm-default"},
                {"videoram", "8"},    {"hpet", "true"},
                {"secureboot", "false"}, {"vga", "std"},
                {"apic", "true"},     {"usb", "true"},
                {"nx", "true"},       {"pae", "true"},
                {"acpi", "1"},        {"cores-per-socket", "2"}};
  v.other_config = {{"base_template_name", "Debian Bookworm 12"},
                    {"import_task", ref(6, i)},
                    {"mac_seed", uuid(7, i)},
                    {"install-methods", "cdrom,nfs,http,ftp"},
                    {"linux_template", "true"},
                    {"auto_poweron", "true"}};
  v.domid = static_cast<std::int64_t>(i % 1000 + 1);
  v.domarch = "x64";
  v.last_boot_CPU_flags = {
      {"vendor", "x86-vendor"},
      {"features", "1fcbfbff-f7fa3223-2d93fbff-00000023-00000001-000007ab-00000000-00000000-00001000-0c000000"}};
  v.metrics = typed_ref<api::ref_VM_metrics>(8, i);
  v.guest_metrics = typed_ref<api::ref_VM_guest_metrics>(9, i);
  v.recommendations =
      "<restrictions><restriction field=\"memory-static-max\" max=\"137438953472\" /><restriction "
      "field=\"vcpus-max\" max=\"32\" /><restriction property=\"number-of-vbds\" max=\"255\" /><restriction "
      "property=\"number-of-vifs\" max=\"7\" /><restriction field=\"has-vendor-device\" value=\"false\" "
      "/></restrictions>";
  v.ha_restart_priority = "restart";
  v.snapshot_of = {"OpaqueRef:NULL"};
  v.snapshot_time = "19700101T00:00:00Z";
  v.tags = {"web", "prod"};
  v.parent = {"OpaqueRef:NULL"};
  v.bios_strings = {{"bios-vendor", "Q4"},           {"bios-version", ""},
                    {"system-manufacturer", "Q4"},   {"system-product-name", "Q4 HVM domU"},
                    {"system-version", ""},          {"system-serial-number", ""},
                    {"baseboard-manufacturer", ""},  {"baseboard-product-name", ""},
                    {"oem-1", "Q4"},
                    {"oem-2", uuid(10, i)}};
  v.protection_policy = {"OpaqueRef:NULL"};
  v.snapshot_schedule = {"OpaqueRef:NULL"};
  v.appliance = {"OpaqueRef:NULL"};
  v.suspend_SR = {"OpaqueRef:NULL"};
  v.generation_id = std::to_string(i * 7919 % 100000) + ":" + std::to_string(i * 104729 % 100000);
  v.hardware_platform_version = 2;
  v.reference_label = "debian-12";
  v.domain_type = api::domain_type::hvm;
  return v;
}

// A pool member as it reports itself: 56 fields, about 6 KB of XML-RPC.
api::host_t host(std::uint64_t i) {
  using O = api::host_allowed_operations;
  api::host_t h{};
  h.uuid = uuid(2, i);
  h.name_label = "host-" + std::to_string(i);
  h.memory_overhead = 1522712576;
  h.allowed_operations = {O::provision, O::evacuate, O::reboot, O::shutdown, O::vm_start, O::vm_resume,
                          O::vm_migrate};
  h.API_version_major = 2;
  h.API_version_minor = 20;
  h.API_version_vendor = "Q4";
  h.enabled = true;
  h.software_version = {{"product_version", "8.2.1"},    {"product_version_text", "8.2"},
                        {"product_brand", "Q4"},         {"platform_name", "Q4"},
                        {"platform_version", "3.2.1"},   {"build_number", "release/58"},
                        {"date", "2023-05-11"},          {"hostname", "localhost"},
                        {"linux", "4.19.0+1"},           {"sarn", "1.249.26"},
                        {"db_schema", "5.602"},          {"network_backend", "bridge"}};
  h.other_config = {{"agent_start_time", "1700000000."}, {"boot_time", "1699990000."},
                    {"iscsi_iqn", "iqn.2023-05.com.example:" + uuid(11, i).substr(0, 8)},
                    {"multipathing", "false"}};
  h.capabilities = {"pv-x86_64", "hvm-x86_32", "hvm-x86_32p", "hvm-x86_64", ""};
  h.cpu_configuration = {};
  h.sched_policy = "credit";
  h.supported_bootloaders = {"pvboot", "netboot"};
  for (std::uint64_t k = 0; k < 20; ++k) h.resident_VMs.push_back(typed_ref<api::ref_VM>(1, i * 20 + k));
  h.logging = {{"syslog_destination", "loghost.example"}};
  for (std::uint64_t k = 0; k < 4; ++k) h.PIFs.push_back(typed_ref<api::ref_PIF>(12, i * 4 + k));
  h.suspend_image_sr = typed_ref<api::ref_SR>(13, i);
  h.crash_dump_sr = typed_ref<api::ref_SR>(13, i);
  for (std::uint64_t k = 0; k < 6; ++k) h.patches.push_back(typed_ref<api::ref_host_patch>(14, i * 6 + k));
  for (std::uint64_t k = 0; k < 3; ++k) h.PBDs.push_back(typed_ref<api::ref_PBD>(15, i * 3 + k));
  for (std::uint64_t k = 0; k < 16; ++k) h.host_CPUs.push_back(typed_ref<api::ref_host_cpu>(16, i * 16 + k));
  h.cpu_info = {{"cpu_count", "16"},
                {"socket_count", "2"},
                {"vendor", "x86-vendor"},
                {"speed", "2394.454"},
                {"modelname", "Generic x86-64 server CPU @ 2.40GHz"},
                {"family", "6"},
                {"model", "63"},
                {"stepping", "2"},
                {"flags", "fpu de tsc msr pae mce cx8 apic sep mca cmov pat clflush acpi mmx fxsr sse sse2 ht "
                          "syscall nx lm constant_tsc rep_good nopl nonstop_tsc cpuid pni pclmulqdq monitor est "
                          "ssse3 fma cx16 sse4_1 sse4_2 movbe popcnt aes xsave avx f16c rdrand hypervisor lahf_lm "
                          "abm fsgsbase bmi1 avx2 bmi2 erms"},
                {"features_pv", "1fc9cbf5-f6f83203-2991cbf5-00000023-00000001-00000329-00000000-00000000"},
                {"features_hvm", "1fcbfbff-f7fa3223-2d93fbff-00000023-00000001-000007ab-00000000-00000000"}};
  h.hostname = "host-" + std::to_string(i) + ".example";
  h.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  h.metrics = typed_ref<api::ref_host_metrics>(17, i);
  h.external_auth_configuration = {};
  h.edition = "enterprise";
  h.bios_strings = {{"bios-vendor", "Example BIOS"},
                    {"bios-version", "2.11.0"},
                    {"system-manufacturer", "Example Servers"},
                    {"system-product-name", "Rack server 1U"},
                    {"system-serial-number", "7XK" + std::to_string(i)},
                    {"oem-1", "Example"}};
  h.local_cache_sr = {"OpaqueRef:NULL"};
  h.chipset_info = {{"iommu", "true"}};
  for (std::uint64_t k = 0; k < 12; ++k) h.PCIs.push_back(typed_ref<api::ref_PCI>(18, i * 12 + k));
  h.ssl_legacy = false;
  h.display = api::host_display::enabled;
  h.virtual_hardware_platform_versions = {0, 1, 2};
  h.control_domain = typed_ref<api::ref_VM>(19, i);
  for (std::uint64_t k = 0; k < 8; ++k) h.features.push_back(typed_ref<api::ref_Feature>(20, i * 8 + k));
  h.iscsi_iqn = "iqn.2023-05.com.example:" + uuid(11, i).substr(0, 8);
  return h;
}

// The value as an XML-RPC reader delivers it: integers as Strings.
Value through_xmlrpc(const Value& v) { return xmlrpc::of_string(xmlrpc::to_string(v)); }

struct Sample {
  Value ints, texts;
};

const Sample& vm_sample() {
  static const Sample* s = [] {
    const Value v = api::rpc_of_vM_t(vm(42));
    return new Sample{v, through_xmlrpc(v)};
  }();
  return *s;
}

const Sample& host_sample() {
  static const Sample* s = [] {
    const Value v = api::rpc_of_host_t(host(3));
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
    for (std::uint64_t i = 0; i < std::uint64_t(n); ++i) records.emplace_back(ref(1, i), api::rpc_of_vM_t(vm(i)));
    const Value body =
        Value::Dict({{"Status", Value::String("Success")}, {"Value", Value::Dict(std::move(records))}});
    text = xmlrpc::string_of_response(q4::rpc::success(body));
  }
  return text;
}

const Value& answer_value(const q4::rpc::Response& r) {
  for (const auto& [k, v] : r.contents.as_dict())
    if (k == "Value") return v;
  throw std::runtime_error("no Value in the answer");
}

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
