// Every record decodes a Dict with every field set (none at its default) and
// encodes it back unchanged, with integers sent as Int or as String.
#include <gtest/gtest.h>

#include <set>

#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/test/record_samples.h"

namespace q4::api {
namespace {

using testing::RecordCodec;

// One row per record of the catalogue.
const RecordCodec kRecords[] = {
    Q4_RECORD_CODEC(sr_stat_t),      Q4_RECORD_CODEC(cluster_t),
    Q4_RECORD_CODEC(cluster_host_t), Q4_RECORD_CODEC(task_t),
    Q4_RECORD_CODEC(role_t),         Q4_RECORD_CODEC(subject_t),
    Q4_RECORD_CODEC(event_t),        Q4_RECORD_CODEC(data_source_t),
    Q4_RECORD_CODEC(probe_result_t), Q4_RECORD_CODEC(vdi_nbd_server_info_t),
    Q4_RECORD_CODEC(message_t),      Q4_RECORD_CODEC(user_t),
    Q4_RECORD_CODEC(vTPM_t),         Q4_RECORD_CODEC(lVHD_t),
    Q4_RECORD_CODEC(session_t),
};

TEST(RecordRoundTrip, EveryRecordWithEveryFieldSet) {
  std::set<std::string_view> covered;
  for (const auto& row : kRecords) {
    const codec::Record& r = *row.table;
    covered.insert(r.name);
    const rpc::Value v = testing::sample_record(r);
    ASSERT_EQ(v.as_dict().size(), r.fields.size()) << r.name;
    EXPECT_EQ(row.reencode(v), v) << r.name;
    EXPECT_EQ(row.reencode(testing::ints_as_strings(v)), v) << r.name << " with integers as Strings";
  }
  std::set<std::string_view> all;
  for (const auto* r : catalogue::records()) all.insert(r->name);
  EXPECT_EQ(covered, all) << "every record has a row";
}

}  // namespace
}  // namespace q4::api
