/*
 * Checks the feature table and the conversions built on it. Spot checks cover the table's ends,
 * its one positive key and its case rules, then the wire forms and the exact failure texts. The
 * set tests convert the empty and the full set, and then small mixed inputs that separate explicit
 * values from defaults.
 */
#include "sarn-types/features/features.h"

#include <gtest/gtest.h>

#include "base/exn.h"

namespace q4::features {
namespace {

using rpc::Value;

// The marker for an absent key equals neither "true" nor "false", so a missing pair fails the
// comparison instead of passing unnoticed.
std::string value_of(const restriction_map& m, const std::string& key) {
  for (const auto& [k, v] : m)
    if (k == key) return v;
  return "<missing>";
}

TEST(Features, TableShape) {
  ASSERT_EQ(all_features().size(), 44u);
  EXPECT_EQ(all_features().front(), feature::VLAN);
  EXPECT_EQ(all_features().back(), feature::Corosync);
  EXPECT_EQ(string_of_feature(feature::HA), std::make_pair(std::string("enable_qha"), orientation::Positive));
  EXPECT_EQ(feature_of_string("restrict_storage_traverlin").first, feature::Storage_motion);
  EXPECT_EQ(tag_of_feature(feature::PCI_device_for_auto_update), "PciAU");
  EXPECT_EQ(name_of_feature(feature::No_platform_filter), "No_platform_filter");
  EXPECT_THROW(feature_of_string("RESTRICT_VLAN"), Not_found);
}

TEST(Features, RpcForms) {
  EXPECT_EQ(rpc_of_feature(feature::QoS), Value::String("QoS"));
  EXPECT_EQ(feature_of_rpc(Value::String("corosync")), feature::Corosync);
  EXPECT_EQ(feature_of_rpc(Value::String("vLaN")), feature::VLAN);
}

TEST(Features, RpcRefusals) {
  struct Case {
    Value v;
    const char* message;
  };
  // A wrong kind, an unknown name and a known name wrapped in an Enum are all refused; the last
  // shows that only a bare String is matched.
  const Case cases[] = {
      {Value::Int(3), "Unhandled pattern when unmarshalling variant type: found 'I(3)'"},
      {Value::String("NoSuch"), "Unhandled pattern when unmarshalling variant type: found 'S(nosuch)'"},
      {Value::Enum({Value::String("HA")}), "Unhandled pattern when unmarshalling variant type: found '[S(ha)]'"},
  };
  for (const auto& c : cases) {
    try {
      feature_of_rpc(c.v);
      // Reached only when nothing was thrown, so a wrongly accepted value is reported with its
      // text.
      ADD_FAILURE() << rpc::to_string(c.v);
    } catch (const Failure& f) {
      EXPECT_EQ(f.message(), c.message);
    }
  }
}

TEST(Features, AssocLists) {
  const auto none = to_assoc_list({});
  ASSERT_EQ(none.size(), 44u);
  // The empty set reads "true" for the restriction keys, and only enable_qha, the positive key,
  // reads "false".
  for (const auto& [k, v] : none) EXPECT_EQ(v, k == "enable_qha" ? "false" : "true") << k;
  const auto all = to_assoc_list(all_features());
  for (const auto& [k, v] : all) EXPECT_EQ(v, k == "enable_qha" ? "true" : "false") << k;
  EXPECT_EQ(none.front().first, "restrict_vlan");
  EXPECT_EQ(value_of(to_assoc_list({feature::VLAN}), "restrict_vlan"), "false");

  EXPECT_EQ(of_assoc_list({}), (std::vector<feature>{feature::Traverlin, feature::AD}));
  EXPECT_EQ(of_assoc_list(all), all_features());
  // This map states a readable value for each key, so even Traverlin and AD, granted for an empty
  // map, are withheld.
  EXPECT_EQ(of_assoc_list(none), std::vector<feature>{});
  // Only the first pair of a key counts, and values are read exactly.
  auto granted = of_assoc_list({{"restrict_vlan", "false"}, {"restrict_vlan", "true"}, {"restrict_qos", "False"},
                                {"enable_qha", "true"}, {"restrict_ad", "true"}});
  // VLAN comes from its first pair and HA from its positive key. QoS drops out because "False" is
  // unreadable, AD is explicitly restricted, and Traverlin has no pair and so falls to its
  // default.
  EXPECT_EQ(granted, (std::vector<feature>{feature::VLAN, feature::HA, feature::Traverlin}));
}

TEST(Features, CompactString) {
  std::string expected_empty;
  for (auto f : all_features()) {
    if (!expected_empty.empty() || f != feature::VLAN) expected_empty += ' ';
    expected_empty += std::string(tag_of_feature(f).size(), ' ');
  }
  EXPECT_EQ(to_compact_string({}), expected_empty);
  const std::string some = to_compact_string({feature::QoS, feature::Corosync});
  EXPECT_EQ(some.size(), expected_empty.size());
  // VLAN's four blanks and a separator precede QoS, and one more separator makes nine characters.
  EXPECT_EQ(some.substr(0, 9), "     QoS ");
  EXPECT_EQ(some.substr(some.size() - 8), "Corosync");
}

}  // namespace
}  // namespace q4::features
