/*
 * Pins down the edition type: how names and aliases parse, what each lookup gives for an edition,
 * and how large its feature lists are. The tests share no state and call the module's functions
 * directly, so their order does not matter. Expected counts and numbers are literals, so a change
 * to the edition table or the feature lists has to be repeated here.
 */
#include "q4d/murane/edition_murane.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"

namespace q4::edition_murane {
namespace {

TEST(EditionMurane, Parsing) {
  struct Case {
    const char* text;
    t edition;
  };
  const Case cases[] = {
      {"zinc", t::Zinc},           {"", t::Zinc},
      {"zinc/libre", t::Zinc},     {"KW Express", t::Zinc},
      {"cobalt", t::Cobalt_per_socket}, {"slate", t::Cobalt_per_socket},
      {"osmium", t::Cobalt_per_socket}, {"per-socket", t::Cobalt_per_socket},
      {"cobalt-per-user", t::Cobalt_per_user}, {"nickel-per-socket", t::Nickel_per_socket},
      {"velmora", t::Argon},       {"cobalt-qd", t::Argon},
      {"argon-plus", t::Argon_plus}, {"argon-cloud", t::Argon_cloud},
  };
  for (const auto& c : cases) EXPECT_EQ(of_string(c.text), c.edition) << c.text;
  // Parsing neither folds case nor trims blanks, and "nickel" alone is no alias although "cobalt"
  // is.
  for (const char* bad : {"Zinc", "ZINC", " zinc", "argon ", "nickel"}) {
    try {
      of_string(bad);
      ADD_FAILURE() << bad;
    } catch (const Undefined_edition& e) {
      // The exception keeps the rejected text unchanged.
      EXPECT_EQ(e.name(), bad);
      EXPECT_EQ(exn_text(e), "Edition_murane.Undefined_edition(" + quoted(bad) + ")");
    }
  }
}

TEST(EditionMurane, Lookups) {
  EXPECT_EQ(all_editions().size(), 7u);
  EXPECT_EQ(to_string(t::Cobalt_per_user), "cobalt-per-user");
  EXPECT_EQ(to_short_string(t::Argon_cloud), "AGCL");
  EXPECT_EQ(to_marketing_name(t::Argon_plus), "Murane Halvard Argon+ Edition");
  // These numbers go out as "order" in the get_editions answer.
  EXPECT_EQ(to_int(t::Nickel_per_socket), 10);
  EXPECT_EQ(to_int(t::Cobalt_per_socket), 50);
  EXPECT_TRUE(equal(t::Argon, t::Argon));
  EXPECT_FALSE(equal(t::Argon, t::Argon_plus));
  EXPECT_EQ(min({t::Argon, t::Nickel_per_socket, t::Argon_plus}), t::Nickel_per_socket);
  // An empty list yields Cobalt_per_socket, not the lowest edition.
  EXPECT_EQ(min({}), t::Cobalt_per_socket);
  EXPECT_EQ(min({t::Zinc}), t::Zinc);
}

TEST(EditionMurane, FeatureSets) {
  EXPECT_EQ(zinc_features().size(), 22u);
  EXPECT_EQ(nickel_features().size(), 32u);
  EXPECT_EQ(base_additional_features().size(), 9u);
  EXPECT_EQ(full_additional_features().size(), 15u);
  EXPECT_EQ(to_features(t::Argon_cloud), features::all_features());
  EXPECT_EQ(to_features(t::Cobalt_per_user), features::all_features());
  EXPECT_EQ(to_additional_features(t::Nickel_per_socket), base_additional_features());
  // No edition grants Porvane.
  for (auto e : all_editions()) {
    const auto extra = to_additional_features(e);
    EXPECT_EQ(std::count(extra.begin(), extra.end(), additional_features::feature::Porvane), 0);
  }
  // A check reports failure by throwing.
  for (const auto& check : test_edition()) EXPECT_NO_THROW(check.run()) << check.name;
}

}  // namespace
}  // namespace q4::edition_murane
