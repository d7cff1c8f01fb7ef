// The sharp rows of the task, role, subject, event, data_source,
// probe_result, vdi_nbd_server_info, message, user, VTPM, LVHD and session
// records: what a Dict decodes to (shown as its encoding) or the failure.
#include <gtest/gtest.h>

#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/test/record_samples.h"

namespace q4::api {
namespace {

using rpc::Value;
using testing::with;
using testing::without;

Value S(const char* s) { return Value::String(s); }
Value I(std::int64_t n) { return Value::Int(n); }
Value D(const char* s) { return Value::DateTime(s); }
Value B(bool b) { return Value::Bool(b); }
Value E(rpc::Enum e = {}) { return Value::Enum(std::move(e)); }
Value M(rpc::Dict d = {}) { return Value::Dict(std::move(d)); }

// The encoding of what `v` decodes to, or "failure: <message>".
std::string outcome(const testing::RecordCodec& c, const Value& v) {
  try {
    return rpc::to_string(c.reencode(v));
  } catch (const Failure& e) {
    return "failure: " + e.message();
  }
}

// The required fields only, some in the other forms decoders take.
Value task() {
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
  return M({{"id", S("42")},
            {"timestamp", D("t")},
            {"class", S("VM")},
            {"operation", S("add")},
            {"ref", S("OpaqueRef:v")},
            {"obj_uuid", S("o")}});
}
Value data_source() {
  return M({{"enabled", B(true)},
            {"standard", B(false)},
            {"units", S("B")},
            {"min", I(5)},
            {"max", Value::Int32(10)},
            {"value", S("0.5")}});
}
Value sr_stat() {
  return M({{"name_label", S("n")},
            {"name_description", S("d")},
            {"free_space", I(1)},
            {"total_space", S("2")},
            {"clustered", B(true)},
            {"health", S("Recovering")}});
}
Value probe() { return M({{"configuration", M({{"a", S("b")}})}, {"complete", B(true)}, {"extra_info", M()}}); }
Value nbd() {
  return M({{"exportname", S("x")}, {"address", S("a")}, {"port", I(10809)}, {"cert", S("c")}, {"subject", S("s")}});
}
Value message() {
  return M({{"uuid", S("u")},
            {"name", S("ALARM")},
            {"priority", S("3")},
            {"cls", S("host")},
            {"obj_uuid", S("o")},
            {"timestamp", S("t")},
            {"body", S("b")}});
}
Value session() {
  return M(
      {{"uuid", S("u")}, {"this_host", S("h")}, {"this_user", S("us")}, {"last_active", S("la")}, {"pool", B(false)}});
}

TEST(RecordEdges, Table) {
  struct Row {
    const char* what;
    testing::RecordCodec codec;
    Value in;
    const char* out;
  };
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
  for (const auto& row : rows)
    EXPECT_EQ(outcome(row.codec, row.in), row.out) << row.codec.table->name << ": " << row.what;
}

}  // namespace
}  // namespace q4::api
