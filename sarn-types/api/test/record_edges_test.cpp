// The sharp rows of the records: what a Dict decodes to (shown as its
// encoding, whole or one field) or the failure. Whole records for task, role,
// subject, event, data_source, probe_result, vdi_nbd_server_info, message,
// user, VTPM, LVHD and session; single fields for the class records: odd
// defaults, the missing field named, exact keys, enumerations, maps keyed by
// operations and integers, scalars from other forms.
#include <gtest/gtest.h>

#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/testing/record_samples.h"

namespace q4::api {
namespace {

using rpc::Value;
using testing::required_only;
using testing::with;
using testing::without;

// These one-letter builders mirror the notation rpc::to_string uses in the expected texts: S("u")
// prints as S(u), I(1) as I(1), D("t") as D(t) and B(true) as B(true). An Enum prints as [a;b] and
// a Dict as {k:v;k:v}.
Value S(const char* s) { return Value::String(s); }
Value I(std::int64_t n) { return Value::Int(n); }
Value D(const char* s) { return Value::DateTime(s); }
Value B(bool b) { return Value::Bool(b); }
// E() is the empty Enum, printed as []. The rows use it both as an empty list and as a wrong kind
// where a Dict is expected.
Value E(rpc::Enum e = {}) { return Value::Enum(std::move(e)); }
// M() is the empty Dict, printed as {}. A Dict keeps its members in the order given and may hold a
// key twice, which the repeated keys row of the table depends on.
Value M(rpc::Dict d = {}) { return Value::Dict(std::move(d)); }

// The encoding of what `v` decodes to (of its field `key` alone, when not
// null), or "failure: <message>".
std::string outcome(const testing::RecordCodec& c, const Value& v, const char* key = nullptr) {
  // Decoding and encoding both run inside the try, so a q4::Failure from either becomes text that
  // a row can expect. Another exception type is not caught here and fails the test itself.
  try {
    // The whole record is decoded and encoded even when one field is asked for. A bad value
    // elsewhere in the input therefore hides the field under test behind its own failure.
    const Value encoded = c.reencode(v);
    if (!key) return rpc::to_string(encoded);
    // The key is looked up in the encoding, not in the input, so a default filled in by the
    // decoder is seen here as well.
    const Value* field = testing::member(encoded, key);
    // A field the encoding leaves out gives a text of its own, so a mistyped key in a row shows up
    // as a readable mismatch instead of a null dereference.
    return field ? rpc::to_string(*field) : "<no field " + std::string(key) + ">";
  } catch (const Failure& e) {
    // The prefix keeps a failure from being mistaken for an encoded value, since both kinds of
    // outcome share one expected column.
    return "failure: " + e.message();
  }
}

// The required fields only, some in the other forms decoders take.
Value task() {
  // Several values differ on purpose from what comes back: "PENDING" returns as pending, the
  // String c1 as the DateTime D(c1), and the Int progress as F(1). The fields left out, such as
  // name_label and subtasks, must come from defaults.
  return M({{"uuid", S("u")},
            {"created", S("c1")},
            {"finished", D("f1")},
            {"status", S("PENDING")},
            {"resident_on", S("h")},
            {"progress", I(1)},
            {"type", S("t")},
            {"result", S("r")},
            {"error_info", E({S("e")})}});
}
Value event() {
  // The id is sent as a String and expected back as I(42). All six fields are required, so rows
  // that drop or spoil one start from this complete Dict.
  return M({{"id", S("42")},
            {"timestamp", D("t")},
            {"class", S("VM")},
            {"operation", S("add")},
            {"ref", S("OpaqueRef:v")},
            {"obj_uuid", S("o")}});
}
Value data_source() {
  // The three numbers reach float fields from three kinds: Int 5 gives F(5), Int32 10 gives F(10)
  // and the String "0.5" gives F(0.5). Both name fields are left out and come back as S().
  return M({{"enabled", B(true)},
            {"standard", B(false)},
            {"units", S("B")},
            {"min", I(5)},
            {"max", Value::Int32(10)},
            {"value", S("0.5")}});
}
Value sr_stat() {
  // There is no uuid here, and the encoding then has no uuid pair either. The String "2" for
  // total_space comes back as I(2), and "Recovering" as recovering.
  return M({{"name_label", S("n")},
            {"name_description", S("d")},
            {"free_space", I(1)},
            {"total_space", S("2")},
            {"clustered", B(true)},
            {"health", S("Recovering")}});
}
// The sr field is left out because its absence is one of the tested cases; the rows add it with
// with(). In the output it still appears before extra_info, since encoding follows the record's
// own field order and not the order of the input.
Value probe() { return M({{"configuration", M({{"a", S("b")}})}, {"complete", B(true)}, {"extra_info", M()}}); }
Value nbd() {
  // All five fields are given, so a row that replaces port can fail on port alone.
  return M({{"exportname", S("x")}, {"address", S("a")}, {"port", I(10809)}, {"cert", S("c")}, {"subject", S("s")}});
}
Value message() {
  // "host" must come back as Host, the String "3" as I(3), and the String timestamp as D(t). The
  // input is thus accepted in looser forms than the encoding ever writes.
  return M({{"uuid", S("u")},
            {"name", S("ALARM")},
            {"priority", S("3")},
            {"cls", S("host")},
            {"obj_uuid", S("o")},
            {"timestamp", S("t")},
            {"body", S("b")}});
}
Value session() {
  // These five fields have no default. The other ten in the expected encoding come from the
  // record's defaults, among them null references, the 1970 validation_time and empty lists.
  return M(
      {{"uuid", S("u")}, {"this_host", S("h")}, {"this_user", S("us")}, {"last_active", S("la")}, {"pool", B(false)}});
}

// Each row stands alone, so rows can be added or moved freely. Expected encodings spell out whole
// records in field order, which means that adding, renaming or reordering a field, or changing a
// default, calls for an edit to the matching texts here.
TEST(RecordEdges, Table) {
  struct Row {
    // Printed beside the record's name on a mismatch. The label need not be unique: "required
    // fields only" serves both task and session.
    const char* what;
    // Ties a record's table to its decode and encode step, which lets one array hold rows for
    // unrelated record types.
    testing::RecordCodec codec;
    Value in;
    // Exactly what outcome() returns: the encoding as printed by rpc::to_string, or the message
    // behind "failure: ".
    const char* out;
  };
  // Rows that break two fields show that decoding visits fields from the last declared to the
  // first. With status and uuid both gone from a task, status is named although uuid comes first
  // in the encoding; with uuid missing and body holding I(1), the complaint is about body. In the
  // repeated keys row, "UUID" does not match, the first "uuid" gives a, and the later I(1) under
  // the same key causes no failure.
  const Row rows[] = {
      // task
      {"required fields only", Q4_RECORD_CODEC(task_t), task(),
       "{uuid:S(u);name_label:S();name_description:S();allowed_operations:[];current_operations:{};created:D(c1);"
       "finished:D(f1);status:S(pending);resident_on:S(h);progress:F(1);type:S(t);result:S(r);error_info:[S(e)];"
       "other_config:{};subtask_of:S();subtasks:[];backtrace:S(())}"},
      {"status is looked up before uuid", Q4_RECORD_CODEC(task_t), without(task(), {"status", "uuid"}),
       "failure: Field status not present in rpc"},
      {"error_info has no default", Q4_RECORD_CODEC(task_t), without(task(), {"error_info"}),
       "failure: Field error_info not present in rpc"},
      {"progress from a Bool", Q4_RECORD_CODEC(task_t), with(task(), {{"progress", B(true)}}),
       "failure: Expected float, got 'B(true)'"},
      {"created from an Int", Q4_RECORD_CODEC(task_t), with(task(), {{"created", I(0)}}),
       "failure: Date.iso8601_of_rpc"},
      {"operation name in any case", Q4_RECORD_CODEC(task_t),
       with(task(), {{"allowed_operations", E({S("Cancel")})}, {"current_operations", M({{"t", S("DESTROY")}})}}),
       "{uuid:S(u);name_label:S();name_description:S();allowed_operations:[S(cancel)];"
       "current_operations:{t:S(destroy)};created:D(c1);finished:D(f1);status:S(pending);resident_on:S(h);"
       "progress:F(1);type:S(t);result:S(r);error_info:[S(e)];other_config:{};subtask_of:S();subtasks:[];"
       "backtrace:S(())}"},
      // role, subject
      {"role from its uuid", Q4_RECORD_CODEC(role_t), M({{"uuid", S("u")}}),
       "{uuid:S(u);name_label:S();name_description:S();subroles:[]}"},
      {"subject from its uuid", Q4_RECORD_CODEC(subject_t), M({{"uuid", S("u")}}),
       "{uuid:S(u);subject_identifier:S();other_config:{};roles:[]}"},
      // event
      {"id from a String", Q4_RECORD_CODEC(event_t), event(),
       "{id:I(42);timestamp:D(t);class:S(VM);operation:S(add);ref:S(OpaqueRef:v);obj_uuid:S(o)}"},
      {"operation compares case", Q4_RECORD_CODEC(event_t), with(event(), {{"operation", S("ADD")}}),
       "failure: Unmarshalling error"},
      {"every key is required", Q4_RECORD_CODEC(event_t), without(event(), {"class"}),
       "failure: Field class not present in rpc"},
      // data_source
      {"empty data_source", Q4_RECORD_CODEC(data_source_t), M(), "failure: Field value not present in rpc"},
      {"floats from Int, Int32 and String", Q4_RECORD_CODEC(data_source_t), data_source(),
       "{name_label:S();name_description:S();enabled:B(true);standard:B(false);units:S(B);min:F(5);max:F(10);"
       "value:F(0.5)}"},
      {"bool from a String", Q4_RECORD_CODEC(data_source_t), with(data_source(), {{"enabled", S("true")}}),
       "failure: Expected bool, got 'S(true)'"},
      // probe_result: sr is the sr_stat Dict itself, or no pair at all
      {"without sr", Q4_RECORD_CODEC(probe_result_t), probe(),
       "{configuration:{a:S(b)};complete:B(true);extra_info:{}}"},
      {"sr as a Dict", Q4_RECORD_CODEC(probe_result_t), with(probe(), {{"sr", sr_stat()}}),
       "{configuration:{a:S(b)};complete:B(true);sr:{name_label:S(n);name_description:S(d);free_space:I(1);"
       "total_space:I(2);clustered:B(true);health:S(recovering)};extra_info:{}}"},
      {"sr wrapped as an option", Q4_RECORD_CODEC(probe_result_t), with(probe(), {{"sr", E({sr_stat()})}}),
       "failure: Expected Dictionary"},
      {"sr as an empty Enum", Q4_RECORD_CODEC(probe_result_t), with(probe(), {{"sr", E()}}),
       "failure: Expected Dictionary"},
      {"sr that is not an sr_stat", Q4_RECORD_CODEC(probe_result_t), with(probe(), {{"sr", M()}}),
       "failure: Field health not present in rpc"},
      {"configuration has no default", Q4_RECORD_CODEC(probe_result_t), without(probe(), {"configuration"}),
       "failure: Field configuration not present in rpc"},
      {"empty probe_result", Q4_RECORD_CODEC(probe_result_t), M(), "failure: Field extra_info not present in rpc"},
      // vdi_nbd_server_info
      {"empty nbd info", Q4_RECORD_CODEC(vdi_nbd_server_info_t), M(), "failure: Field subject not present in rpc"},
      {"port from a String", Q4_RECORD_CODEC(vdi_nbd_server_info_t), with(nbd(), {{"port", S("3")}}),
       "{exportname:S(x);address:S(a);port:I(3);cert:S(c);subject:S(s)}"},
      {"port from a Float", Q4_RECORD_CODEC(vdi_nbd_server_info_t), with(nbd(), {{"port", Value::Float(3)}}),
       "failure: Expected int64, got 'F(3)'"},
      // message
      {"cls in its own case, priority from a String", Q4_RECORD_CODEC(message_t), message(),
       "{uuid:S(u);name:S(ALARM);priority:I(3);cls:S(Host);obj_uuid:S(o);timestamp:D(t);body:S(b)}"},
      {"cls kdn_PROXY", Q4_RECORD_CODEC(message_t), with(message(), {{"cls", S("kdn_PROXY")}}),
       "{uuid:S(u);name:S(ALARM);priority:I(3);cls:S(KDN_proxy);obj_uuid:S(o);timestamp:D(t);body:S(b)}"},
      {"unknown cls", Q4_RECORD_CODEC(message_t), with(message(), {{"cls", S("Hosts")}}),
       "failure: Unknown tag/contents"},
      {"body is looked up before uuid", Q4_RECORD_CODEC(message_t), without(message(), {"uuid", "body"}),
       "failure: Field body not present in rpc"},
      {"a bad body before a missing uuid", Q4_RECORD_CODEC(message_t),
       with(without(message(), {"uuid"}), {{"body", I(1)}}), "failure: Expected string, got 'I(1)'"},
      {"priority from a Float", Q4_RECORD_CODEC(message_t), with(message(), {{"priority", Value::Float(3)}}),
       "failure: Expected int64, got 'F(3)'"},
      {"timestamp from an Int", Q4_RECORD_CODEC(message_t), with(message(), {{"timestamp", I(1)}}),
       "failure: Date.iso8601_of_rpc"},
      // user, VTPM, LVHD
      {"user without other_config", Q4_RECORD_CODEC(user_t),
       M({{"uuid", S("u")}, {"short_name", S("s")}, {"fullname", S("f")}}),
       "{uuid:S(u);short_name:S(s);fullname:S(f);other_config:{}}"},
      {"other_config from an Enum", Q4_RECORD_CODEC(user_t),
       M({{"uuid", S("u")}, {"short_name", S("s")}, {"fullname", S("f")}, {"other_config", E()}}),
       "failure: Expecting Rpc.Dict, but found '[]'"},
      {"VM from an Int", Q4_RECORD_CODEC(vTPM_t), M({{"uuid", S("u")}, {"VM", I(1)}, {"backend", S("b")}}),
       "failure: Expected string, got 'I(1)'"},
      {"empty VM reference", Q4_RECORD_CODEC(vTPM_t), M({{"uuid", S("u")}, {"VM", S("")}, {"backend", S("b")}}),
       "{uuid:S(u);VM:S();backend:S(b)}"},
      {"LVHD from a String", Q4_RECORD_CODEC(lVHD_t), S("u"), "failure: Expected Dictionary"},
      {"empty LVHD", Q4_RECORD_CODEC(lVHD_t), M(), "failure: Field uuid not present in rpc"},
      {"first of repeated keys, others ignored", Q4_RECORD_CODEC(lVHD_t),
       M({{"UUID", I(0)}, {"uuid", S("a")}, {"x", Value::Null()}, {"uuid", I(1)}}), "{uuid:S(a)}"},
      // session
      {"required fields only", Q4_RECORD_CODEC(session_t), session(),
       "{uuid:S(u);this_host:S(h);this_user:S(us);last_active:D(la);pool:B(false);other_config:{};"
       "is_local_superuser:B(false);subject:S(OpaqueRef:NULL);validation_time:D(19700101T00:00:00Z);"
       "auth_user_sid:S();auth_user_name:S();rbac_permissions:[];tasks:[];parent:S(OpaqueRef:NULL);originator:S()}"},
      {"pool is looked up before uuid", Q4_RECORD_CODEC(session_t), without(session(), {"uuid", "pool"}),
       "failure: Field pool not present in rpc"},
      {"a task that is not a String", Q4_RECORD_CODEC(session_t), with(session(), {{"tasks", E({B(true)})}}),
       "failure: Expected string, got 'B(true)'"},
  };
  // No key is passed, so outcome() compares the whole encoding. EXPECT lets the remaining rows run
  // after a mismatch, and the record name with the label tells which row failed.
  for (const auto& row : rows)
    EXPECT_EQ(outcome(row.codec, row.in), row.out) << row.codec.table->name << ": " << row.what;
}

// The class records have too many fields to spell out, so each row starts from the required
// fields, changes at most a few members and looks at a single field of the result.
TEST(RecordEdges, OneField) {
  struct Edge {
    testing::RecordCodec codec;
    // Usually required_only() with some members replaced or added. Starting from a decodable
    // record makes the changed member the only possible cause of a failure.
    Value input;
    // Null compares the whole outcome, which the rows about missing fields use because they expect
    // a failure. Where a row with a key expects a failure, the key has no effect on the outcome
    // and serves to name the field in the test output.
    const char* key;
    const char* expect;
  };
  // Mixes a Float and an Int under text keys. The field is a map from integers to floats, so the
  // expected text is {0:F(0.25);1:F(1)}, with the Int turned into a float.
  const Value vcpus = Value::Dict({{"0", Value::Float(0.25)}, {"1", Value::Int(1)}});
  // The first name is in the wrong case and the second is exact; both must come back in wire
  // spelling and in this order. One value serves pool_patch and pool_update, whose guidance
  // enumerations are distinct types that share these names.
  const Value guidance = Value::Enum({S("restarthvm"), S("restartHost")});
  // Some rows make sense only in pairs. An absent virtual_hardware_platform_versions becomes
  // [I(0)], while an empty list that was sent stays []; tunnel status behaves likewise. Integer
  // keys are parsed and rewritten, so "007" returns as 7, while "cpu0" fails. For the blocked
  // operation "bogus" with the value I(1), the message concerns the value, so the value is decoded
  // before the key. An empty Enum is refused by maps with operation or integer keys with a
  // different message than by assigned_ips.
  const Edge edges[] = {
      // Defaults: the empty text beside the null reference, non-empty containers, odd numbers.
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record), "snapshot_of", "S()"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record), "protection_policy", "S(OpaqueRef:NULL)"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record), "snapshot_time", "D(19700101T00:00:00Z)"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record), "generation_id", "S(0:0)"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record), "HVM_shadow_multiplier", "F(1)"},
      {Q4_RECORD_CODEC(host_t), required_only(host_t_record), "virtual_hardware_platform_versions", "[I(0)]"},
      {Q4_RECORD_CODEC(host_t), required_only(host_t_record, {{"virtual_hardware_platform_versions", Value::Enum({})}}),
       "virtual_hardware_platform_versions", "[]"},
      {Q4_RECORD_CODEC(host_t),
       required_only(host_t_record, {{"virtual_hardware_platform_versions", Value::Enum({S("2")})}}),
       "virtual_hardware_platform_versions", "[I(2)]"},
      {Q4_RECORD_CODEC(tunnel_t), required_only(tunnel_t_record), "status", "{active:S(false)}"},
      {Q4_RECORD_CODEC(tunnel_t), required_only(tunnel_t_record, {{"status", Value::Dict({})}}), "status", "{}"},
      {Q4_RECORD_CODEC(network_sriov_t), required_only(network_sriov_t_record), "physical_PIF", "S()"},
      {Q4_RECORD_CODEC(bond_t), required_only(bond_t_record), "master", "S()"},
      {Q4_RECORD_CODEC(bond_t), required_only(bond_t_record), "primary_slave", "S(OpaqueRef:NULL)"},
      {Q4_RECORD_CODEC(vLAN_t), required_only(vLAN_t_record), "tag", "I(-1)"},
      {Q4_RECORD_CODEC(kDN_cache_storage_t), required_only(kDN_cache_storage_t_record), "size", "I(21474836480)"},
      {Q4_RECORD_CODEC(network_t), required_only(network_t_record), "MTU", "I(1500)"},
      {Q4_RECORD_CODEC(vBD_t), required_only(vBD_t_record), "unpluggable", "B(true)"},
      {Q4_RECORD_CODEC(vGPU_t), required_only(vGPU_t_record), "device", "S(0)"},
      {Q4_RECORD_CODEC(host_patch_t), required_only(host_patch_t_record), "pool_patch", "S()"},
      {Q4_RECORD_CODEC(vMPP_t), required_only(vMPP_t_record), "backup_retention_value", "I(7)"},
      // Required fields: the last declared missing one is named.
      {Q4_RECORD_CODEC(pBD_t), Value::Dict({}), nullptr, "failure: Field currently_attached not present in rpc"},
      {Q4_RECORD_CODEC(console_t), Value::Dict({}), nullptr, "failure: Field other_config not present in rpc"},
      {Q4_RECORD_CODEC(feature_t), Value::Dict({}), nullptr, "failure: Field host not present in rpc"},
      {Q4_RECORD_CODEC(vM_t), without(required_only(vM_t_record), {"uuid", "recommendations"}), nullptr,
       "failure: Field recommendations not present in rpc"},
      {Q4_RECORD_CODEC(pool_update_t), Value::Dict({{"uuid", S("u")}}), nullptr,
       "failure: Field vdi not present in rpc"},
      {Q4_RECORD_CODEC(vUSB_t), without(required_only(vUSB_t_record, {{"vm", S("OpaqueRef:x")}}), {"VM"}), nullptr,
       "failure: Field VM not present in rpc"},
      // Keys are exact: a near miss is ignored, not taken.
      {Q4_RECORD_CODEC(pIF_t), required_only(pIF_t_record, {{"ipv6", Value::Enum({S("fe80::1/64")})}}), "IPv6", "[]"},
      {Q4_RECORD_CODEC(pool_update_t), required_only(pool_update_t_record, {{"size", Value::Int(9)}}),
       "installation_size", "I(0)"},
      // Enumerations: case folded, except bond modes; same wire names, distinct types.
      {Q4_RECORD_CODEC(bond_t), required_only(bond_t_record, {{"mode", S("lacp")}}), "mode", "S(lacp)"},
      {Q4_RECORD_CODEC(bond_t), required_only(bond_t_record, {{"mode", S("LACP")}}), "mode",
       "failure: Unmarshalling error in bond-mode"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record, {{"power_state", S("running")}}), "power_state", "S(Running)"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record, {{"actions_after_crash", S("Preserve")}}),
       "actions_after_crash", "S(preserve)"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record, {{"actions_after_shutdown", S("preserve")}}),
       "actions_after_shutdown", "failure: Unknown tag/contents"},
      {Q4_RECORD_CODEC(pIF_t), required_only(pIF_t_record, {{"ip_configuration_mode", S("dhcp")}}),
       "ip_configuration_mode", "S(DHCP)"},
      {Q4_RECORD_CODEC(vMSS_t), required_only(vMSS_t_record, {{"type", S("Snapshot_With_Quiesce")}}), "type",
       "S(snapshot_with_quiesce)"},
      {Q4_RECORD_CODEC(vMPP_t), required_only(vMPP_t_record, {{"backup_type", S("snapshot_with_quiesce")}}),
       "backup_type", "failure: Unknown tag/contents"},
      {Q4_RECORD_CODEC(pool_patch_t), required_only(pool_patch_t_record, {{"after_apply_guidance", guidance}}),
       "after_apply_guidance", "[S(restartHVM);S(restartHost)]"},
      {Q4_RECORD_CODEC(pool_update_t), required_only(pool_update_t_record, {{"after_apply_guidance", guidance}}),
       "after_apply_guidance", "[S(restartHVM);S(restartHost)]"},
      {Q4_RECORD_CODEC(vDI_t), required_only(vDI_t_record, {{"type", S("Floppy")}}), "type",
       "failure: Unknown tag/contents"},
      // Maps keyed by operations and by integers.
      {Q4_RECORD_CODEC(vM_t),
       required_only(vM_t_record, {{"blocked_operations", Value::Dict({{"CHANGING_VCPUS", S("no")}})}}),
       "blocked_operations", "{changing_VCPUs:S(no)}"},
      {Q4_RECORD_CODEC(vM_t), required_only(vM_t_record, {{"blocked_operations", Value::Enum({})}}),
       "blocked_operations", "failure: Unmarshalling error"},
      {Q4_RECORD_CODEC(vM_t),
       required_only(vM_t_record, {{"blocked_operations", Value::Dict({{"bogus", Value::Int(1)}})}}),
       "blocked_operations", "failure: Expected string, got 'I(1)'"},
      {Q4_RECORD_CODEC(vM_metrics_t), required_only(vM_metrics_t_record, {{"VCPUs_utilisation", vcpus}}),
       "VCPUs_utilisation", "{0:F(0.25);1:F(1)}"},
      {Q4_RECORD_CODEC(vM_metrics_t),
       required_only(vM_metrics_t_record, {{"VCPUs_CPU", Value::Dict({{"007", Value::Int(3)}, {"-1", S("2")}})}}),
       "VCPUs_CPU", "{7:I(3);-1:I(2)}"},
      {Q4_RECORD_CODEC(vM_metrics_t),
       required_only(vM_metrics_t_record, {{"VCPUs_utilisation", Value::Dict({{"cpu0", Value::Float(1)}})}}),
       "VCPUs_utilisation", "failure: Int64.of_string"},
      {Q4_RECORD_CODEC(vM_metrics_t), required_only(vM_metrics_t_record, {{"VCPUs_flags", Value::Enum({})}}),
       "VCPUs_flags", "failure: Unmarshalling error"},
      {Q4_RECORD_CODEC(network_t), required_only(network_t_record, {{"assigned_ips", Value::Enum({})}}), "assigned_ips",
       "failure: Expecting Rpc.Dict, but found '[]'"},
      // Scalars: integers from text, floats from integers, date-times from text, nothing else.
      {Q4_RECORD_CODEC(pBD_t), required_only(pBD_t_record, {{"currently_attached", S("true")}}), "currently_attached",
       "failure: Expected bool, got 'S(true)'"},
      {Q4_RECORD_CODEC(sDN_controller_t), required_only(sDN_controller_t_record, {{"port", S("6632")}}), "port",
       "I(6632)"},
      {Q4_RECORD_CODEC(blob_t), required_only(blob_t_record, {{"size", Value::Float(1024)}}), "size",
       "failure: Expected int64, got 'F(1024)'"},
      {Q4_RECORD_CODEC(blob_t), required_only(blob_t_record, {{"last_updated", S("19700101T00:00:00Z")}}),
       "last_updated", "D(19700101T00:00:00Z)"},
      {Q4_RECORD_CODEC(host_crashdump_t), required_only(host_crashdump_t_record, {{"timestamp", Value::Int(0)}}),
       "timestamp", "failure: Date.iso8601_of_rpc"},
      {Q4_RECORD_CODEC(host_cpu_t), required_only(host_cpu_t_record, {{"utilisation", Value::Int(1)}}), "utilisation",
       "F(1)"},
      {Q4_RECORD_CODEC(dR_task_t),
       required_only(dR_task_t_record, {{"introduced_SRs", Value::Enum({S("OpaqueRef:NULL"), Value::Int(1)})}}),
       "introduced_SRs", "failure: Expected string, got 'I(1)'"},
  };
  // The key can be null, so an empty text is printed in its place. The parentheses are needed
  // because << binds more tightly than the conditional operator.
  for (const auto& e : edges)
    EXPECT_EQ(outcome(e.codec, e.input, e.key), e.expect) << e.codec.table->name << " " << (e.key ? e.key : "");
}

}  // namespace
}  // namespace q4::api
