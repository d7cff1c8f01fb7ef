/*
 * Pins the additional-features table and its conversions to and from restriction pairs, where a
 * feature in the list reads "false" and one left out reads "true".
 */
#include "q4d/lib/additional_features.h"

#include <gtest/gtest.h>

#include "base/exn.h"

namespace q4::additional_features {
namespace {

TEST(AdditionalFeatures, Table) {
  ASSERT_EQ(all_features().size(), 17u);
  EXPECT_EQ(string_of_feature(feature::Vswitch_controller), "restrict_vswitch_controller");
  EXPECT_EQ(string_of_feature(feature::Ws_proxy), "restrict_ws_proxy");
  EXPECT_EQ(feature_of_string("restrict_cifs"), feature::Cifs);
  EXPECT_THROW(feature_of_string("restrict_vlan"), Not_found);
}

TEST(AdditionalFeatures, AssocLists) {
  const auto none = to_assoc_list({});
  ASSERT_EQ(none.size(), 17u);
  for (const auto& [k, v] : none) EXPECT_EQ(v, "true") << k;
  const auto some = to_assoc_list({feature::Kpt});
  EXPECT_EQ(some[12], std::make_pair(std::string("restrict_kpt"), std::string("false")));
  // The "true" pair adds nothing, and the two features come out in the reverse of their input
  // order.
  EXPECT_EQ(of_assoc_list({{"restrict_cifs", "false"}, {"restrict_kpt", "false"}, {"restrict_cifs", "true"}}),
            (std::vector<feature>{feature::Kpt, feature::Cifs}));
  // Repeated keys stay repeated, while an unknown key and a value in upper case are passed over.
  EXPECT_EQ(of_assoc_list({{"restrict_cifs", "false"}, {"restrict_cifs", "false"}, {"restrict_vlan", "false"},
                           {"restrict_kpt", "FALSE"}}),
            (std::vector<feature>{feature::Cifs, feature::Cifs}));
}

}  // namespace
}  // namespace q4::additional_features
