// Every record through its named converters: a Dict with every field set
// (none at its default) decodes and encodes back unchanged, with integers
// sent as Int or as String, alone and in the map from references of its
// class (repeated references kept); a Dict of the required fields alone
// takes every default; dropping a required field names it.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/testing/record_samples.h"
#include "testing/failure.h"

namespace q4::api {
namespace {

using rpc::Value;
using q4::test::failure_of;
using testing::member;
using testing::RecordConverters;

// One row per record of the catalogue, in schema order.
const RecordConverters kRecords[] = {
    Q4_RECORD_CONVERTERS(session, session_t),
    Q4_RECORD_CONVERTERS(subject, subject_t),
    Q4_RECORD_CONVERTERS(role, role_t),
    Q4_RECORD_CONVERTERS(task, task_t),
    Q4_RECORD_CONVERTERS(event, event_t),
    Q4_RECORD_CONVERTERS(pool, pool_t),
    Q4_RECORD_CONVERTERS(pool_patch, pool_patch_t),
    Q4_RECORD_CONVERTERS(pool_update, pool_update_t),
    Q4_RECORD_CONVERTERS(VM, vM_t),
    Q4_RECORD_CONVERTERS(VM_metrics, vM_metrics_t),
    Q4_RECORD_CONVERTERS(VM_guest_metrics, vM_guest_metrics_t),
    Q4_RECORD_CONVERTERS(VMPP, vMPP_t),
    Q4_RECORD_CONVERTERS(VMSS, vMSS_t),
    Q4_RECORD_CONVERTERS(VM_appliance, vM_appliance_t),
    Q4_RECORD_CONVERTERS(DR_task, dR_task_t),
    Q4_RECORD_CONVERTERS(host, host_t),
    Q4_RECORD_CONVERTERS(host_crashdump, host_crashdump_t),
    Q4_RECORD_CONVERTERS(host_patch, host_patch_t),
    Q4_RECORD_CONVERTERS(host_metrics, host_metrics_t),
    Q4_RECORD_CONVERTERS(host_cpu, host_cpu_t),
    Q4_RECORD_CONVERTERS(network, network_t),
    Q4_RECORD_CONVERTERS(VIF, vIF_t),
    Q4_RECORD_CONVERTERS(VIF_metrics, vIF_metrics_t),
    Q4_RECORD_CONVERTERS(PIF, pIF_t),
    Q4_RECORD_CONVERTERS(PIF_metrics, pIF_metrics_t),
    Q4_RECORD_CONVERTERS(Bond, bond_t),
    Q4_RECORD_CONVERTERS(VLAN, vLAN_t),
    Q4_RECORD_CONVERTERS(SM, sM_t),
    Q4_RECORD_CONVERTERS(SR, sR_t),
    Q4_RECORD_CONVERTERS(sr_stat, sr_stat_t),
    Q4_RECORD_CONVERTERS(probe_result, probe_result_t),
    Q4_RECORD_CONVERTERS(LVHD, lVHD_t),
    Q4_RECORD_CONVERTERS(VDI, vDI_t),
    Q4_RECORD_CONVERTERS(VBD, vBD_t),
    Q4_RECORD_CONVERTERS(VBD_metrics, vBD_metrics_t),
    Q4_RECORD_CONVERTERS(PBD, pBD_t),
    Q4_RECORD_CONVERTERS(crashdump, crashdump_t),
    Q4_RECORD_CONVERTERS(VTPM, vTPM_t),
    Q4_RECORD_CONVERTERS(console, console_t),
    Q4_RECORD_CONVERTERS(user, user_t),
    Q4_RECORD_CONVERTERS(data_source, data_source_t),
    Q4_RECORD_CONVERTERS(blob, blob_t),
    Q4_RECORD_CONVERTERS(message, message_t),
    Q4_RECORD_CONVERTERS(secret, secret_t),
    Q4_RECORD_CONVERTERS(tunnel, tunnel_t),
    Q4_RECORD_CONVERTERS(network_sriov, network_sriov_t),
    Q4_RECORD_CONVERTERS(PCI, pCI_t),
    Q4_RECORD_CONVERTERS(PGPU, pGPU_t),
    Q4_RECORD_CONVERTERS(GPU_group, gPU_group_t),
    Q4_RECORD_CONVERTERS(VGPU, vGPU_t),
    Q4_RECORD_CONVERTERS(VGPU_type, vGPU_type_t),
    Q4_RECORD_CONVERTERS(KDN_site, kDN_site_t),
    Q4_RECORD_CONVERTERS(KDN_server, kDN_server_t),
    Q4_RECORD_CONVERTERS(KDN_proxy, kDN_proxy_t),
    Q4_RECORD_CONVERTERS(KDN_cache_storage, kDN_cache_storage_t),
    Q4_RECORD_CONVERTERS(Feature, feature_t),
    Q4_RECORD_CONVERTERS(SDN_controller, sDN_controller_t),
    Q4_RECORD_CONVERTERS(vdi_nbd_server_info, vdi_nbd_server_info_t),
    Q4_RECORD_CONVERTERS(PUSB, pUSB_t),
    Q4_RECORD_CONVERTERS(USB_group, uSB_group_t),
    Q4_RECORD_CONVERTERS(VUSB, vUSB_t),
    Q4_RECORD_CONVERTERS(Cluster, cluster_t),
    Q4_RECORD_CONVERTERS(Cluster_host, cluster_host_t),
};

// The other tests here loop over kRecords alone, so a record without a row would go untested
// unnoticed. This test ties the array to the catalogue and fails when a record is added to one and
// not the other.
TEST(RecordRoundTrip, EveryRecordHasOneRow) {
  std::set<std::string_view> covered;
  for (const auto& row : kRecords) {
    // insert() reports false in second when the name was already there, which exposes a row pasted
    // twice.
    EXPECT_TRUE(covered.insert(row.record.table->name).second) << row.record.table->name << " has two rows";
    // The class name written in the row must agree with the table's, which catches a record paired
    // with another class's converters.
    EXPECT_EQ(row.cls, row.record.table->cls) << row.record.table->name;
  }
  std::set<std::string_view> all;
  for (const auto* r : catalogue::records()) all.insert(r->name);
  EXPECT_EQ(covered, all) << "every record has a row";
  // Sets merge equal names, so the counts are compared too: a name listed twice in the catalogue
  // would otherwise slip through.
  EXPECT_EQ(std::size(kRecords), catalogue::records().size());
}

TEST(RecordRoundTrip, EveryRecordWithEveryFieldSet) {
  for (const auto& row : kRecords) {
    const codec::Record& r = *row.record.table;
    SCOPED_TRACE(r.name);
    const Value v = testing::sample_record(r);
    // A sample with a field missing would make the dereference of member() below invalid, so a
    // wrong count ends the test here.
    ASSERT_EQ(v.as_dict().size(), r.fields.size());
    for (const auto& f : r.fields) {
      // A value of zero or more is an index into r.defaults(). A negative one means the field has
      // no default to compare with.
      if (f.absent < 0) continue;
      // A sample equal to its default would survive the round trip even if the decoder ignored the
      // field, so each must differ for the checks below to prove anything.
      EXPECT_NE(*member(v, f.key), r.defaults()[static_cast<std::size_t>(f.absent)]) << f.key;
    }
    const Value texts = testing::ints_as_strings(v);
    EXPECT_EQ(row.record.reencode(v), v);
    // The expected value is v, not texts: Strings are accepted for integers, but encoding writes
    // Int.
    EXPECT_EQ(row.record.reencode(texts), v) << "with integers as Strings";
    // The same reference appears twice, once in each integer form. Both entries must come back in
    // place, which a container with unique keys could not do.
    EXPECT_EQ(row.reencode_map(Value::Dict({{"OpaqueRef:a", texts}, {"OpaqueRef:a", v}})),
              Value::Dict({{"OpaqueRef:a", v}, {"OpaqueRef:a", v}}))
        << "in a map from references";
  }
}

TEST(RecordRoundTrip, AbsentFieldsTakeTheirDefaults) {
  for (const auto& row : kRecords) {
    const codec::Record& r = *row.record.table;
    SCOPED_TRACE(r.name);
    const Value out = row.record.reencode(testing::required_only(r));
    for (const auto& f : r.fields) {
      const Value* got = member(out, f.key);
      // An optional field that was not sent has no default and must leave no pair in the encoding,
      // not an empty value.
      if (f.absent == codec::kOptional) {
        EXPECT_EQ(got, nullptr) << f.key;
        continue;
      }
      ASSERT_NE(got, nullptr) << f.key;
      // This field was sent by required_only(), so there is no default to check; its presence was
      // confirmed just above.
      if (f.absent == codec::kRequired) continue;
      // A copy, because a date-time default is rewritten below before the comparison.
      Value want = r.defaults()[static_cast<std::size_t>(f.absent)];
      if (f.type == "datetime") {
        // Held as the String a peer may send; decoded, it encodes as a DateTime.
        ASSERT_TRUE(want.is(rpc::Kind::String)) << f.key << ": " << rpc::to_string(want);
        want = Value::DateTime(want.as_string());
      }
      EXPECT_EQ(*got, want) << f.key;
    }
  }
}

TEST(RecordRoundTrip, DroppingARequiredFieldNamesIt) {
  for (const auto& row : kRecords) {
    const codec::Record& r = *row.record.table;
    SCOPED_TRACE(r.name);
    // Built once per record. without() takes its argument by value, so each pass drops a single
    // field from a full set, and the order in which fields are looked up cannot change the name
    // reported.
    const Value all = testing::required_only(r);
    for (const auto& f : r.fields) {
      if (f.absent != codec::kRequired) continue;
      EXPECT_EQ(failure_of([&] { return row.record.reencode(testing::without(all, {f.key})); }),
                "Field " + std::string(f.key) + " not present in rpc");
    }
  }
}

}  // namespace
}  // namespace q4::api
