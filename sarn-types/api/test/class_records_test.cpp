// Every class record through its named converters: a round trip with every
// field away from its default (integers as Int and as String), the defaults
// of a record that holds only its required fields, and a table of the
// sharpest rows of the field tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sarn-types/api/catalogue.h"
#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/test/failure_of.h"
#include "sarn-types/api/test/members.h"

namespace q4::api {
namespace {

using rpc::Value;
using testing::failure_of;
using testing::with;
using testing::without;

// A record's converters over RPC values: what the record decoder makes of a
// value, encoded again; and the same through its map from references.
struct Typed {
  std::string_view name;
  Value (*record)(const Value&);
  Value (*map)(const Value&);
};

// The class and the record are separate arguments because their spelling can differ, as with VM
// and vM_t. Q4_TYPED(VM, vM_t) pastes together rpc_of_vM_t(vM_t_of_rpc(v)) for the record and
// rpc_of_ref_VM_to_vM_t_map(ref_VM_to_vM_t_map_of_rpc(v)) for the map. The lambdas capture
// nothing, so they convert to the plain function pointers that Typed holds.
#define Q4_TYPED(Class, r)                                      \
  Typed{#r, [](const Value& v) { return rpc_of_##r(r##_of_rpc(v)); }, \
        [](const Value& v) { return rpc_of_ref_##Class##_to_##r##_map(ref_##Class##_to_##r##_map_of_rpc(v)); }}

// One row per record of the schema.
const Typed kTyped[] = {
    Q4_TYPED(pool, pool_t),
    Q4_TYPED(pool_patch, pool_patch_t),
    Q4_TYPED(pool_update, pool_update_t),
    Q4_TYPED(VM, vM_t),
    Q4_TYPED(VM_metrics, vM_metrics_t),
    Q4_TYPED(VM_guest_metrics, vM_guest_metrics_t),
    Q4_TYPED(VMPP, vMPP_t),
    Q4_TYPED(VMSS, vMSS_t),
    Q4_TYPED(VM_appliance, vM_appliance_t),
    Q4_TYPED(DR_task, dR_task_t),
    Q4_TYPED(host, host_t),
    Q4_TYPED(host_crashdump, host_crashdump_t),
    Q4_TYPED(host_patch, host_patch_t),
    Q4_TYPED(host_metrics, host_metrics_t),
    Q4_TYPED(host_cpu, host_cpu_t),
    Q4_TYPED(network, network_t),
    Q4_TYPED(VIF, vIF_t),
    Q4_TYPED(VIF_metrics, vIF_metrics_t),
    Q4_TYPED(PIF, pIF_t),
    Q4_TYPED(PIF_metrics, pIF_metrics_t),
    Q4_TYPED(Bond, bond_t),
    Q4_TYPED(VLAN, vLAN_t),
    Q4_TYPED(SM, sM_t),
    Q4_TYPED(SR, sR_t),
    Q4_TYPED(sr_stat, sr_stat_t),
    Q4_TYPED(VDI, vDI_t),
    Q4_TYPED(VBD, vBD_t),
    Q4_TYPED(VBD_metrics, vBD_metrics_t),
    Q4_TYPED(PBD, pBD_t),
    Q4_TYPED(crashdump, crashdump_t),
    Q4_TYPED(console, console_t),
    Q4_TYPED(blob, blob_t),
    Q4_TYPED(secret, secret_t),
    Q4_TYPED(tunnel, tunnel_t),
    Q4_TYPED(network_sriov, network_sriov_t),
    Q4_TYPED(PCI, pCI_t),
    Q4_TYPED(PGPU, pGPU_t),
    Q4_TYPED(GPU_group, gPU_group_t),
    Q4_TYPED(VGPU, vGPU_t),
    Q4_TYPED(VGPU_type, vGPU_type_t),
    Q4_TYPED(KDN_site, kDN_site_t),
    Q4_TYPED(KDN_server, kDN_server_t),
    Q4_TYPED(KDN_proxy, kDN_proxy_t),
    Q4_TYPED(KDN_cache_storage, kDN_cache_storage_t),
    Q4_TYPED(Feature, feature_t),
    Q4_TYPED(SDN_controller, sDN_controller_t),
    Q4_TYPED(PUSB, pUSB_t),
    Q4_TYPED(USB_group, uSB_group_t),
    Q4_TYPED(VUSB, vUSB_t),
    Q4_TYPED(Cluster, cluster_t),
    Q4_TYPED(Cluster_host, cluster_host_t),
};
#undef Q4_TYPED

// Throws when the name has no row, so a record that the catalogue gains without a row in kTyped
// fails the tests instead of being passed over.
const Typed& typed(std::string_view name) {
  for (const auto& t : kTyped)
    if (t.name == name) return t;
  throw std::logic_error("no converters for " + std::string(name));
}

const codec::Record& record_named(std::string_view name) {
  for (const auto* r : catalogue::records())
    if (r->name == name) return *r;
  throw std::logic_error("no record " + std::string(name));
}

// Answers nullptr instead of throwing, because is_type and Samples::of call it to find out what
// kind of type a name is.
const catalogue::Enumeration* enumeration_named(std::string_view name) {
  for (const auto& e : catalogue::enumerations())
    if (e.table->name == name) return &e;
  return nullptr;
}

bool is_class(std::string_view name) {
  for (auto c : catalogue::classes())
    if (c == name) return true;
  return false;
}

bool is_record(std::string_view name) {
  for (const auto* r : catalogue::records())
    if (r->name == name) return true;
  return false;
}

// Tells whether the whole text names one type, which lets Samples::of cut a map's name in the
// right place. The prefix ref_ is not enough on its own: ref_VM_to_string begins with it, but
// VM_to_string is no class. Sets, options and maps count only when the catalogue lists them.
bool is_type(std::string_view t) {
  if (t == "string" || t == "int64" || t == "float" || t == "bool" || t == "datetime") return true;
  if (t.starts_with("ref_") && is_class(t.substr(4))) return true;
  if (enumeration_named(t) || is_record(t)) return true;
  for (const auto& c : catalogue::containers())
    if (c.name == t) return true;
  return false;
}

// Gives the first entry under the key, or nullptr when there is none, so a test can tell an absent
// field from one at its default. The pointer leads into the dict, which callers keep in a variable
// meanwhile.
const Value* member(const Value& dict, std::string_view key) {
  for (const auto& [k, v] : dict.as_dict())
    if (k == key) return &v;
  return nullptr;
}

// Sample RPC values of the schema's types, read from the type names alone.
// Every value differs from the value it is told to avoid (a field's
// default); sets and maps hold two entries. Integers travel as Int, or as
// String (as XML-RPC carries them) when `ints_as_text`.
class Samples {
 public:
  // The flag changes integer values only; map keys are text whichever way it is set.
  explicit Samples(bool ints_as_text) : ints_as_text_(ints_as_text) {}

  // Every field of the record present, none at its default.
  Value record(const codec::Record& r) const {
    // Fields are added in the order of r.fields. The round trip compares printed text, which
    // follows the order of entries, so the encoder has to write its fields in this same order.
    rpc::Dict d;
    for (const auto& f : r.fields) {
      std::string_view type = f.type;
      // A type such as "string option" is sampled as a plain string: the record shows such a field
      // by having the key or not, with no list around the value. The "_option" of a container name
      // is handled in of().
      if (type.ends_with(" option")) type.remove_suffix(7);
      const Value* avoid = f.absent >= 0 ? &r.defaults()[static_cast<std::size_t>(f.absent)] : nullptr;
      d.emplace_back(std::string(f.key), of(type, f.key, avoid));
    }
    return Value::Dict(std::move(d));
  }

  // Whole names are matched first: scalars, references, enumerations and records. Only then is a
  // suffix cut off and the rest sampled by recursion. The bool and enumeration branches alone look
  // at avoid; the others rely on values unlikely to be defaults, which the round-trip test checks.
  // Container elements are sampled without avoid.
  Value of(std::string_view t, std::string_view seed, const Value* avoid = nullptr) const {
    const std::string s(seed);
    if (t == "string") return Value::String("text " + s);
    if (t == "datetime") return Value::DateTime("20230405T06:07:08Z");
    // The added quarter keeps the number from being whole: a seed of two characters gives 2.25.
    // Quarters are exact in binary, so the trip cannot round them.
    if (t == "float") return Value::Float(0.25 + static_cast<double>(seed.size()));
    if (t == "bool") return Value::Bool(!(avoid && avoid->is(rpc::Kind::Bool) && avoid->as_bool()));
    // Falls between 2^40 and 2^40 + 999999, beyond 32 bits, so a converter that narrowed the
    // integer would be caught. std::hash is stable within one run, so a field's Int and String
    // samples hold the same number.
    if (t == "int64") return integer(static_cast<std::int64_t>(std::hash<std::string>{}(s) % 1000000) + (1LL << 40));
    if (t.starts_with("ref_") && is_class(t.substr(4))) return Value::String("OpaqueRef:" + s);
    if (const auto* e = enumeration_named(t)) {
      const auto& wire = e->table->wire;
      // The seed's length picks the name: eleven characters against four names give index 3. If
      // that is the default, the next is taken, here (11 + 1) % 4 = 0. This needs at least two
      // names to get away from the default.
      std::string_view pick = wire[seed.size() % wire.size()];
      if (avoid && avoid->is(rpc::Kind::String) && avoid->as_string() == pick)
        pick = wire[(seed.size() + 1) % wire.size()];
      return Value::String(std::string(pick));
    }
    if (is_record(t)) return record(record_named(t));
    for (std::string_view kind : {"_set", "_list"})
      if (t.ends_with(kind)) {
        // The two seeds differ in length as well as text, because floats, enumerations and integer
        // keys are drawn from the length and would otherwise come out equal.
        const auto elem = t.substr(0, t.size() - kind.size());
        return Value::Enum({of(elem, s + "1"), of(elem, s + "22")});
      }
    if (t.ends_with("_option")) return Value::Enum({of(t.substr(0, t.size() - 7), s)});
    if (t.ends_with("_map")) {
      const auto inner = t.substr(0, t.size() - 4);
      // The name does not say which "_to_" divides key from value, so each is tried until both
      // sides are types. For ref_VM_to_string_to_string_map_map the first cut gives ref_VM and
      // string_to_string_map, which fits once the catalogue lists that inner map.
      for (auto at = inner.find("_to_"); at != std::string_view::npos; at = inner.find("_to_", at + 1)) {
        const auto k = inner.substr(0, at), v = inner.substr(at + 4);
        if (is_type(k) && is_type(v))
          return Value::Dict({{key(k, s + "1"), of(v, s + "1")}, {key(k, s + "22"), of(v, s + "22")}});
      }
    }
    throw std::logic_error("no sample of type " + std::string(t));
  }

 private:
  Value integer(std::int64_t n) const { return ints_as_text_ ? Value::String(std::to_string(n)) : Value::Int(n); }

  // A map key of type k: its text, as the map's Dict carries it.
  std::string key(std::string_view k, const std::string& seed) const {
    // Negative keys exercise the sign, and being plain decimal they come back unchanged, where
    // "007" would return as "7". A seed of ten characters gives "-10".
    if (k == "int64") return std::to_string(-static_cast<std::int64_t>(seed.size()));
    const Value v = of(k, seed);
    return v.as_string();
  }

  bool ints_as_text_;
};

// The members of a record that holds only its required fields, with `changes`
// replacing or joining them.
Value bare(std::string_view record, const rpc::Dict& changes = {}) {
  const codec::Record& r = record_named(record);
  // Sampling the whole record first puts every field in the dict, so the result of member() below
  // can be dereferenced without a check.
  const Value full = Samples(false).record(r);
  rpc::Dict d;
  for (const auto& f : r.fields)
    if (f.absent == codec::kRequired) d.emplace_back(std::string(f.key), *member(full, f.key));
  return with(Value::Dict(std::move(d)), changes);
}

TEST(ClassRecords, EveryRecordRoundTripsAwayFromItsDefaults) {
  // typed() throws for a record without a row; equal counts add that the table has no surplus row.
  EXPECT_EQ(std::size(kTyped), catalogue::records().size());
  for (const auto* r : catalogue::records()) {
    SCOPED_TRACE(r->name);
    const Typed& t = typed(r->name);
    const Value ints = Samples(false).record(*r);
    const Value texts = Samples(true).record(*r);
    // Checks the samples, not the converters: a field that sat at its default would survive the
    // trip even if the decoder ignored it and filled in the default.
    for (const auto& f : r->fields) {
      if (f.absent < 0) continue;
      EXPECT_NE(rpc::to_string(*member(ints, f.key)), rpc::to_string(r->defaults()[static_cast<std::size_t>(f.absent)]))
          << f.key;
    }
    EXPECT_EQ(rpc::to_string(t.record(ints)), rpc::to_string(ints));
    EXPECT_EQ(rpc::to_string(t.record(texts)), rpc::to_string(ints));
    // The same reference appears twice to show that the map keeps both entries. One record arrives
    // with text integers, yet both leave with Int.
    const Value map = Value::Dict({{"OpaqueRef:a", texts}, {"OpaqueRef:a", ints}});
    EXPECT_EQ(rpc::to_string(t.map(map)), rpc::to_string(Value::Dict({{"OpaqueRef:a", ints}, {"OpaqueRef:a", ints}})));
  }
}

TEST(ClassRecords, AbsentFieldsTakeTheirDefaults) {
  for (const auto* r : catalogue::records()) {
    SCOPED_TRACE(r->name);
    const Value out = typed(r->name).record(bare(r->name));
    for (const auto& f : r->fields) {
      const Value* got = member(out, f.key);
      // An optional field that did not arrive must stay out of the encoded record, not appear with
      // a made-up value.
      if (f.absent == codec::kOptional) {
        EXPECT_EQ(got, nullptr) << f.key;
        continue;
      }
      ASSERT_NE(got, nullptr) << f.key;
      if (f.absent == codec::kRequired) continue;
      Value want = r->defaults()[static_cast<std::size_t>(f.absent)];
      // The default of a datetime field may be held as String, while the encoder writes DateTime;
      // without this step the texts S(...) and D(...) would differ.
      if (f.type == "datetime" && want.is(rpc::Kind::String)) want = Value::DateTime(want.as_string());
      EXPECT_EQ(rpc::to_string(*got), rpc::to_string(want)) << f.key;
      EXPECT_EQ(got->kind(), want.kind()) << f.key;
    }
    // Takes away one required field at a time from a record that is otherwise sufficient, so the
    // message can name only that field, whatever the order of the checks.
    for (const auto& f : r->fields) {
      if (f.absent != codec::kRequired) continue;
      EXPECT_EQ(failure_of([&] { return typed(r->name).record(without(bare(r->name), {f.key})); }),
                "Field " + std::string(f.key) + " not present in rpc");
    }
  }
}

// What a record's decoder makes of a value: the named field encoded again, or
// the failure.
std::string outcome(std::string_view record, const Value& v, const char* key) {
  // Filled only when decoding and encoding both succeed. A null key, or a field missing from the
  // encoded record, gives "<no field shown>", so a row that expects a refusal without naming a key
  // still fails if the value is accepted.
  std::string out;
  const std::string failure = failure_of([&] {
    const Value encoded = typed(record).record(v);
    const Value* field = key ? member(encoded, key) : nullptr;
    out = field ? rpc::to_string(*field) : "<no field shown>";
  });
  return failure == "<no failure>" ? out : failure;
}

Value S(const char* s) { return Value::String(s); }

TEST(ClassRecords, SharpestRows) {
  struct Edge {
    const char* record;
    Value input;
    // Null where the row is about the record as a whole. Where a refusal is expected, the key only
    // labels a mismatch.
    const char* key;
    const char* expect;
  };
  const Value vcpus = Value::Dict({{"0", Value::Float(0.25)}, {"1", Value::Int(1)}});
  const Value guidance = Value::Enum({S("restarthvm"), S("restartHost")});
  // Printed values carry their kind: S, I, F, B and D for String, Int, Float, Bool and DateTime,
  // [...] for an Enum and {...} for a Dict. The blocked_operations row with an unknown name and an
  // integer value reports the value, because values are decoded before keys. The key "007" leaves
  // in plain decimal, as 7.
  const Edge edges[] = {
      // Defaults: the empty text beside the null reference, non-empty containers, odd numbers.
      {"vM_t", bare("vM_t"), "snapshot_of", "S()"},
      {"vM_t", bare("vM_t"), "protection_policy", "S(OpaqueRef:NULL)"},
      {"vM_t", bare("vM_t"), "snapshot_time", "D(19700101T00:00:00Z)"},
      {"vM_t", bare("vM_t"), "generation_id", "S(0:0)"},
      {"vM_t", bare("vM_t"), "HVM_shadow_multiplier", "F(1)"},
      {"host_t", bare("host_t"), "virtual_hardware_platform_versions", "[I(0)]"},
      {"host_t", bare("host_t", {{"virtual_hardware_platform_versions", Value::Enum({})}}),
       "virtual_hardware_platform_versions", "[]"},
      {"host_t", bare("host_t", {{"virtual_hardware_platform_versions", Value::Enum({S("2")})}}),
       "virtual_hardware_platform_versions", "[I(2)]"},
      {"tunnel_t", bare("tunnel_t"), "status", "{active:S(false)}"},
      {"tunnel_t", bare("tunnel_t", {{"status", Value::Dict({})}}), "status", "{}"},
      {"network_sriov_t", bare("network_sriov_t"), "physical_PIF", "S()"},
      {"bond_t", bare("bond_t"), "master", "S()"},
      {"bond_t", bare("bond_t"), "primary_slave", "S(OpaqueRef:NULL)"},
      {"vLAN_t", bare("vLAN_t"), "tag", "I(-1)"},
      {"kDN_cache_storage_t", bare("kDN_cache_storage_t"), "size", "I(21474836480)"},
      {"network_t", bare("network_t"), "MTU", "I(1500)"},
      {"vBD_t", bare("vBD_t"), "unpluggable", "B(true)"},
      {"vGPU_t", bare("vGPU_t"), "device", "S(0)"},
      {"host_patch_t", bare("host_patch_t"), "pool_patch", "S()"},
      {"vMPP_t", bare("vMPP_t"), "backup_retention_value", "I(7)"},
      // Required fields: the last declared missing one is named.
      {"pBD_t", Value::Dict({}), nullptr, "Field currently_attached not present in rpc"},
      {"console_t", Value::Dict({}), nullptr, "Field other_config not present in rpc"},
      {"feature_t", Value::Dict({}), nullptr, "Field host not present in rpc"},
      {"vM_t", without(bare("vM_t"), {"uuid", "recommendations"}), nullptr, "Field recommendations not present in rpc"},
      {"pool_update_t", Value::Dict({{"uuid", S("u")}}), nullptr, "Field vdi not present in rpc"},
      {"vUSB_t", without(bare("vUSB_t", {{"vm", S("OpaqueRef:x")}}), {"VM"}), nullptr, "Field VM not present in rpc"},
      // Keys are exact: a near miss is ignored, not taken.
      {"pIF_t", bare("pIF_t", {{"ipv6", Value::Enum({S("fe80::1/64")})}}), "IPv6", "[]"},
      {"pool_update_t", bare("pool_update_t", {{"size", Value::Int(9)}}), "installation_size", "I(0)"},
      // Enumerations: case folded, except bond modes; same wire names, distinct types.
      {"bond_t", bare("bond_t", {{"mode", S("lacp")}}), "mode", "S(lacp)"},
      {"bond_t", bare("bond_t", {{"mode", S("LACP")}}), "mode", "Unmarshalling error in bond-mode"},
      {"vM_t", bare("vM_t", {{"power_state", S("running")}}), "power_state", "S(Running)"},
      {"vM_t", bare("vM_t", {{"actions_after_crash", S("Preserve")}}), "actions_after_crash", "S(preserve)"},
      {"vM_t", bare("vM_t", {{"actions_after_shutdown", S("preserve")}}), "actions_after_shutdown",
       "Unknown tag/contents"},
      {"pIF_t", bare("pIF_t", {{"ip_configuration_mode", S("dhcp")}}), "ip_configuration_mode", "S(DHCP)"},
      {"vMSS_t", bare("vMSS_t", {{"type", S("Snapshot_With_Quiesce")}}), "type", "S(snapshot_with_quiesce)"},
      {"vMPP_t", bare("vMPP_t", {{"backup_type", S("snapshot_with_quiesce")}}), "backup_type",
       "Unknown tag/contents"},
      {"pool_patch_t", bare("pool_patch_t", {{"after_apply_guidance", guidance}}), "after_apply_guidance",
       "[S(restartHVM);S(restartHost)]"},
      {"pool_update_t", bare("pool_update_t", {{"after_apply_guidance", guidance}}), "after_apply_guidance",
       "[S(restartHVM);S(restartHost)]"},
      {"vDI_t", bare("vDI_t", {{"type", S("Floppy")}}), "type", "Unknown tag/contents"},
      // Maps keyed by operations and by integers.
      {"vM_t", bare("vM_t", {{"blocked_operations", Value::Dict({{"CHANGING_VCPUS", S("no")}})}}),
       "blocked_operations", "{changing_VCPUs:S(no)}"},
      {"vM_t", bare("vM_t", {{"blocked_operations", Value::Enum({})}}), "blocked_operations", "Unmarshalling error"},
      {"vM_t", bare("vM_t", {{"blocked_operations", Value::Dict({{"bogus", Value::Int(1)}})}}), "blocked_operations",
       "Expected string, got 'I(1)'"},
      {"vM_metrics_t", bare("vM_metrics_t", {{"VCPUs_utilisation", vcpus}}), "VCPUs_utilisation", "{0:F(0.25);1:F(1)}"},
      {"vM_metrics_t", bare("vM_metrics_t", {{"VCPUs_CPU", Value::Dict({{"007", Value::Int(3)}, {"-1", S("2")}})}}),
       "VCPUs_CPU", "{7:I(3);-1:I(2)}"},
      {"vM_metrics_t", bare("vM_metrics_t", {{"VCPUs_utilisation", Value::Dict({{"cpu0", Value::Float(1)}})}}),
       "VCPUs_utilisation", "Int64.of_string"},
      {"vM_metrics_t", bare("vM_metrics_t", {{"VCPUs_flags", Value::Enum({})}}), "VCPUs_flags",
       "Unmarshalling error"},
      {"network_t", bare("network_t", {{"assigned_ips", Value::Enum({})}}), "assigned_ips",
       "Expecting Rpc.Dict, but found '[]'"},
      // Scalars: integers from text, floats from integers, date-times from text, nothing else.
      {"pBD_t", bare("pBD_t", {{"currently_attached", S("true")}}), "currently_attached",
       "Expected bool, got 'S(true)'"},
      {"sDN_controller_t", bare("sDN_controller_t", {{"port", S("6632")}}), "port", "I(6632)"},
      {"blob_t", bare("blob_t", {{"size", Value::Float(1024)}}), "size", "Expected int64, got 'F(1024)'"},
      {"blob_t", bare("blob_t", {{"last_updated", S("19700101T00:00:00Z")}}), "last_updated", "D(19700101T00:00:00Z)"},
      {"host_crashdump_t", bare("host_crashdump_t", {{"timestamp", Value::Int(0)}}), "timestamp",
       "Date.iso8601_of_rpc"},
      {"host_cpu_t", bare("host_cpu_t", {{"utilisation", Value::Int(1)}}), "utilisation", "F(1)"},
      {"dR_task_t", bare("dR_task_t", {{"introduced_SRs", Value::Enum({S("OpaqueRef:NULL"), Value::Int(1)})}}),
       "introduced_SRs", "Expected string, got 'I(1)'"},
  };
  for (const auto& e : edges)
    EXPECT_EQ(outcome(e.record, e.input, e.key), e.expect) << e.record << " " << (e.key ? e.key : "");
}

}  // namespace
}  // namespace q4::api
