// The record rules on the pilot records: Cluster, Cluster_host and sr_stat.
#include <gtest/gtest.h>

#include "sarn-types/api/gen/api_records.h"
#include "sarn-types/api/testing/record_samples.h"
#include "testing/failure.h"

namespace q4::api {
namespace {

using rpc::Value;
using q4::test::failure_of;
using testing::without;

Value S(const char* s) { return Value::String(s); }

// A complete sr_stat Dict, with the members given replacing or joining its own.
Value sr_stat(rpc::Dict changes = {}) {
  // Replaced members keep their position and new keys go to the end, so the uuid stays first
  // unless a test removes it. Passing a key that is already here never creates a duplicate.
  return testing::with(
      Value::Dict({{"uuid", S("u")},
                   {"name_label", S("n")},
                   {"name_description", S("d")},
                   {"free_space", Value::Int(1)},
                   {"total_space", Value::Int(2)},
                   {"clustered", Value::Bool(false)},
                   {"health", S("healthy")}}),
      std::move(changes));
}

// A decoder stops at one failure, and these cases fix which one. Fields are handled from the last
// declared to the first, whether the fault is a missing member or a malformed value, so the later
// field is the one reported.
TEST(Records, DecodeFailuresNameTheLastBadField) {
  struct Case {
    const char* what;
    // A plain function pointer, which lambdas without captures convert to. The decoded value is
    // discarded, so decoders with different result types fit one table.
    void (*decode)(const Value&);
    Value v;
    const char* message;
  };
  const auto sr = [](const Value& v) { (void)sr_stat_t_of_rpc(v); };
  const auto cl = [](const Value& v) { (void)cluster_t_of_rpc(v); };
  const auto ch = [](const Value& v) { (void)cluster_host_t_of_rpc(v); };
  // With name_label as I(1) and free_space as B(true), the message is about free_space, which is
  // declared later. An empty Cluster Dict names uuid because the other fields have defaults, yet a
  // malformed other_config is reported ahead of that missing uuid. An option is an Enum of at most
  // one element, so two records are refused as a whole and printed in the message.
  const Case cases[] = {
      {"empty sr_stat", sr, Value::Dict({}), "Field health not present in rpc"},
      {"two missing", sr, without(sr_stat(), {"clustered", "health"}), "Field health not present in rpc"},
      {"two malformed", sr, sr_stat({{"name_label", Value::Int(1)}, {"free_space", Value::Bool(true)}}),
       "Expected int64, got 'B(true)'"},
      {"missing before malformed", sr, without(sr_stat({{"total_space", S("x")}}), {"name_label"}),
       "Int64.of_string"},
      {"malformed before missing", sr, without(sr_stat({{"name_label", Value::Int(1)}}), {"clustered"}),
       "Field clustered not present in rpc"},
      {"present uuid is decoded", sr, sr_stat({{"uuid", Value::Null()}}), "Expected string, got 'N'"},
      {"unknown health", sr, sr_stat({{"health", S("sick")}}), "Unknown tag/contents"},
      {"cluster without uuid", cl, Value::Dict({}), "Field uuid not present in rpc"},
      {"default-less uuid loses to a later bad field", cl, Value::Dict({{"other_config", Value::Enum({})}}),
       "Expecting Rpc.Dict, but found '[]'"},
      {"float from a Bool", cl, Value::Dict({{"uuid", S("u")}, {"token_timeout", Value::Bool(true)}}),
       "Expected float, got 'B(true)'"},
      {"keys are case-sensitive", ch, Value::Dict({{"Uuid", S("u")}, {"UUID", S("u")}}),
       "Field uuid not present in rpc"},
      {"bad operation in a set", ch, Value::Dict({{"uuid", S("u")}, {"allowed_operations", Value::Enum({S("x")})}}),
       "Unknown tag/contents"},
      {"Null record", sr, Value::Null(), "Expected Dictionary"},
      {"Enum record", cl, Value::Enum({}), "Expected Dictionary"},
      {"String record", ch, S("{}"), "Expected Dictionary"},
      {"record in a set", [](const Value& v) { (void)cluster_t_set_of_rpc(v); }, Value::Enum({Value::Null()}),
       "Expected Dictionary"},
      {"record in a map", [](const Value& v) { (void)ref_Cluster_to_cluster_t_map_of_rpc(v); },
       Value::Dict({{"OpaqueRef:a", Value::Enum({})}}), "Expected Dictionary"},
      {"record in an option", [](const Value& v) { (void)sr_stat_t_option_of_rpc(v); }, Value::Enum({S("x")}),
       "Expected Dictionary"},
      {"map of records from an Enum", [](const Value& v) { (void)ref_sr_stat_to_sr_stat_t_map_of_rpc(v); },
       Value::Enum({}), "Expecting Rpc.Dict, but found '[]'"},
      {"set of records from Null", [](const Value& v) { (void)cluster_host_t_set_of_rpc(v); }, Value::Null(),
       "Expecting Rpc.Enum, but found 'N'"},
      {"option of two records", [](const Value& v) { (void)cluster_t_option_of_rpc(v); },
       Value::Enum({Value::Dict({}), Value::Dict({{"uuid", S("u")}})}), "Expecting Rpc.Enum, but found '[{};{uuid:S(u)}]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { c.decode(c.v); }), c.message) << c.what;
}

TEST(Records, DefaultsAreDecodedLikeReceivedValues) {
  const cluster_host_t h = cluster_host_t_of_rpc(Value::Dict({{"uuid", S("u")}}));
  // The members are given by position: uuid, two references, a flag, a third reference, a second
  // flag and three empty containers. A member added in the middle of the struct shifts the ones
  // after it.
  EXPECT_EQ(h, (cluster_host_t{"u", {"OpaqueRef:NULL"}, {"OpaqueRef:NULL"}, false, {"OpaqueRef:NULL"}, true, {}, {}, {}}));

  const cluster_t c = cluster_t_of_rpc(Value::Dict({{"uuid", S("u")}}));
  EXPECT_EQ(c.cluster_token, "");
  EXPECT_EQ(c.cluster_stack, "corosync");
  EXPECT_TRUE(c.pool_auto_join);
  EXPECT_EQ(c.token_timeout, 20.0);
  EXPECT_EQ(c.token_timeout_coefficient, 1.0);
  EXPECT_TRUE(c.cluster_hosts.empty() && c.pending_forget.empty() && c.other_config.empty());

  const sr_stat_t s = sr_stat_t_of_rpc(without(sr_stat(), {"uuid"}));
  // uuid is optional in sr_stat, so its absence decodes to nullopt and not to an empty string,
  // unlike cluster_token above, whose default is empty text.
  EXPECT_EQ(s.uuid, std::nullopt);
}

TEST(Records, MembersAreLookedUpExactlyOnce) {
  // The first member with a key wins, even when a later one would not decode;
  // members with other keys are ignored, whatever they hold.
  const Value v = Value::Dict({{"bogus", Value::Null()},
                               {"uuid", S("first")},
                               {"Token_timeout", Value::Null()},
                               {"token_timeout", Value::Int32(3)},
                               {"uuid", Value::Int(2)},
                               {"token_timeout", Value::Null()},
                               {"allowed_operations", Value::Enum({S("ADD"), S("Remove"), S("add")})}});
  // Taken from v are "first" and Int32 3. The Null under "Token_timeout" is never decoded because
  // the case differs, and the later "uuid" and "token_timeout" would both fail if they were looked
  // at.
  const cluster_t c = cluster_t_of_rpc(v);
  EXPECT_EQ(c.uuid, "first");
  EXPECT_EQ(c.token_timeout, 3.0);
  // Despite its name, the set type keeps order and repeats: ADD, Remove, add becomes add, remove,
  // add.
  EXPECT_EQ(c.allowed_operations, (cluster_operation_set{cluster_operation::add, cluster_operation::remove,
                                                         cluster_operation::add}));
  EXPECT_EQ(cluster_t_of_rpc(Value::Dict({{"uuid", S("u")}, {"token_timeout", S("2.5")}})).token_timeout, 2.5);

  const sr_stat_t s = sr_stat_t_of_rpc(sr_stat({{"free_space", S("12")}, {"health", S("Healthy")}}));
  EXPECT_EQ(s.free_space, 12);
  EXPECT_EQ(s.health, sr_health::healthy);
  // Index 3 holds free_space only because uuid is present and comes first; without it the field
  // would be at index 2. The String "12" is written back as an Int.
  EXPECT_EQ(rpc_of_sr_stat_t(s).as_dict()[3].second, Value::Int(12));
}

TEST(Records, EncodingWritesEveryFieldInOrderAndOptionalsOnlyWhenPresent) {
  // Filled by position, with nullopt for uuid, so the expected text starts at name_label and has
  // no uuid pair at all.
  sr_stat_t s{std::nullopt, "n", "d", 1, 2, false, sr_health::recovering};
  EXPECT_EQ(rpc::to_string(rpc_of_sr_stat_t(s)),
            "{name_label:S(n);name_description:S(d);free_space:I(1);total_space:I(2);clustered:B(false);"
            "health:S(recovering)}");
  EXPECT_EQ(sr_stat_t_of_rpc(rpc_of_sr_stat_t(s)), s);
  // Setting the optional later puts its pair at the front, where the field is declared, and not at
  // the end.
  s.uuid = "u";
  EXPECT_EQ(rpc::to_string(rpc_of_sr_stat_t(s)),
            "{uuid:S(u);name_label:S(n);name_description:S(d);free_space:I(1);total_space:I(2);clustered:B(false);"
            "health:S(recovering)}");
  EXPECT_EQ(sr_stat_t_of_rpc(rpc_of_sr_stat_t(s)), s);
  // The first 12 characters, "[{uuid:S(u);", are enough to show the record wrapped in an Enum of
  // one element; the empty option below is an Enum of none.
  EXPECT_EQ(rpc::to_string(rpc_of_sr_stat_t_option(s)).substr(0, 12), "[{uuid:S(u);");
  EXPECT_EQ(rpc_of_sr_stat_t_option(std::nullopt), Value::Enum({}));

  // Sent as Int 7, the float field is written as F(7). The other fields show their defaults, empty
  // lists and maps included.
  const cluster_t c = cluster_t_of_rpc(Value::Dict({{"uuid", S("u")}, {"token_timeout", Value::Int(7)}}));
  EXPECT_EQ(rpc::to_string(rpc_of_cluster_t(c)),
            "{uuid:S(u);cluster_hosts:[];pending_forget:[];cluster_token:S();cluster_stack:S(corosync);"
            "allowed_operations:[];current_operations:{};pool_auto_join:B(true);token_timeout:F(7);"
            "token_timeout_coefficient:F(1);cluster_config:{};other_config:{}}");
}

TEST(Records, MapsFromReferencesKeepRepeatedReferences) {
  const cluster_host_t a = cluster_host_t_of_rpc(Value::Dict({{"uuid", S("a")}}));
  // b differs from a in two fields, so a map that merged or swapped the two entries could not
  // compare equal to the original.
  cluster_host_t b = a;
  b.uuid = "b";
  b.current_operations = {{"task", cluster_host_operation::enable}};
  // The map type is a sequence of pairs, which lets one reference appear twice. Replacing it with
  // a container of unique keys would lose an entry.
  const ref_Cluster_host_to_cluster_host_t_map m{{{"OpaqueRef:x"}, a}, {{"OpaqueRef:x"}, b}};
  const Value v = rpc_of_ref_Cluster_host_to_cluster_host_t_map(m);
  // An assertion and not an expectation, because the next lines index both entries.
  ASSERT_EQ(v.as_dict().size(), 2u);
  EXPECT_EQ(v.as_dict()[0].first, "OpaqueRef:x");
  EXPECT_EQ(v.as_dict()[1].first, "OpaqueRef:x");
  EXPECT_EQ(ref_Cluster_host_to_cluster_host_t_map_of_rpc(v), m);
  EXPECT_EQ(ref_Cluster_host_to_cluster_host_t_map_of_rpc(Value::Dict({})), ref_Cluster_host_to_cluster_host_t_map{});
  // b is placed before a so that a container sorting by uuid would be noticed.
  EXPECT_EQ(cluster_host_t_set_of_rpc(rpc_of_cluster_host_t_set({b, a})), (cluster_host_t_set{b, a}));
}

}  // namespace
}  // namespace q4::api
