/*
 * Checks the reference type and its text helpers: what freshly made references look like, how
 * given texts are carried unchanged, how the short display forms are cut out of them, and which
 * texts the dummy helpers refuse. Refusals are compared by message through failure_of, so their
 * wording is pinned too. The tests share no state and can run in any order.
 */
#include "sarn-types/api/ref.h"

#include <gtest/gtest.h>

#include "testing/failure.h"

namespace q4::ref {
namespace {

struct Tag;
using R = t<Tag>;
using q4::test::failure_of;

// A lower-case version-4 UUID of the RFC 4122 variant, 8-4-4-4-12.
bool is_uuid_v4(std::string_view u) {
  // The length is checked first because the last line reads u[14] and u[19] without a bound; 36 is
  // 32 digits plus 4 dashes.
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = u[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

TEST(Ref, MadeReferencesAreFreshVersion4Uuids) {
  const R a = make<Tag>();
  const R b = make<Tag>();
  EXPECT_TRUE(a.text.starts_with("OpaqueRef:") && is_uuid_v4(a.text.substr(10))) << a.text;
  EXPECT_EQ(a.text.size(), 46u);
  EXPECT_NE(a, b);
  EXPECT_EQ(null<Tag>().text, "OpaqueRef:NULL");

  // This prefix is ten characters long as well, so an empty name gives 10 + 36 + 1 = 47, with the
  // closing bar last.
  const R d = make_dummy<Tag>("");
  EXPECT_TRUE(d.text.starts_with("DummyRef:|") && is_uuid_v4(d.text.substr(10, 36)) && d.text.size() == 47 &&
              d.text.back() == '|')
      << d.text;
  EXPECT_TRUE(is_dummy(d));
  EXPECT_EQ(name_of_dummy(d), "");
  EXPECT_EQ(name_of_dummy(make_dummy<Tag>("a|b")), "a|b");
  // Joins the UUID's first two groups, skipping the dash at index 18.
  EXPECT_EQ(really_pretty_and_small(d), "D:" + d.text.substr(10, 8) + d.text.substr(19, 4));
  EXPECT_EQ(really_pretty_and_small(a), "R:" + a.text.substr(10, 8) + a.text.substr(19, 4));
}

TEST(Ref, TextsAreTakenAsTheyStand) {
  EXPECT_EQ(string_of(of_string<Tag>("")), "");
  EXPECT_EQ(of_string<Tag>("anything").text, "anything");
  EXPECT_TRUE(is_dummy(std::string_view("DummyRef:")));
  EXPECT_FALSE(is_dummy(std::string_view("dummyref:|x|y")));

  EXPECT_EQ(name_of_dummy("x|y|z"), "z");
  EXPECT_EQ(pretty_string_of_dummy("x|y|z"), "DummyRef:y");
  EXPECT_EQ(really_pretty_and_small("OpaqueRef:NULL"), "OpaqueRef:NULL");
  EXPECT_EQ(really_pretty_and_small("OpaqueRef:1a2b3c4d-5e6f-4000-8000-000000000000"), "R:1a2b3c4d5e6f");
  EXPECT_EQ(really_pretty_and_small("OpaqueRef:1a2b3c4d-5e6f"), "R:1a2b3c4d5e6f");  // exactly long enough
  EXPECT_EQ(really_pretty_and_small("OpaqueRef:1a2b3c4d-5e6"), "OpaqueRef:1a2b3c4d-5e6");
  // Below 23 characters there are no two full groups to cut, so a dummy falls back to its middle
  // part.
  EXPECT_EQ(really_pretty_and_small("DummyRef:|ab|name"), "DummyRef:ab");
  EXPECT_EQ(really_pretty_and_small("DummyRef:|1a2b3c4d-5e6f-4000|n"), "D:1a2b3c4d5e6f");

  EXPECT_EQ(failure_of([] { name_of_dummy("DummyRef:"); }),
            "Ref.name_of_dummy: DummyRef: is not a valid dummy reference");
  EXPECT_EQ(failure_of([] { pretty_string_of_dummy("a|b"); }),
            "Ref.pretty_string_of_dummy: a|b is not a valid dummy reference");
  // Too short for the D: form, so the failure comes from the fallback and bears that helper's
  // name.
  EXPECT_EQ(failure_of([] { really_pretty_and_small("DummyRef:abc"); }),
            "Ref.pretty_string_of_dummy: DummyRef:abc is not a valid dummy reference");
}

TEST(Ref, CutInThree) {
  using Parts = std::array<std::string, 3>;
  EXPECT_EQ(cut_in_three("|", "a|b|c|d"), (Parts{"a", "b", "c|d"}));
  // Only the first two separators cut; a text that ends at the second leaves an empty third part.
  EXPECT_EQ(cut_in_three("::", "a::b::"), (Parts{"a", "b", ""}));
  EXPECT_EQ(cut_in_three("|", "a|b"), std::nullopt);
  EXPECT_EQ(cut_in_three("|", ""), std::nullopt);
}

TEST(Ref, RpcForm) {
  EXPECT_EQ(rpc_of_t(of_string<Tag>("OpaqueRef:x")), rpc::Value::String("OpaqueRef:x"));
  EXPECT_EQ(t_of_rpc<Tag>(rpc::Value::String("")).text, "");
  EXPECT_EQ(failure_of([] { t_of_rpc<Tag>(rpc::Value::Int(1)); }), "Expected string, got 'I(1)'");
}

}  // namespace
}  // namespace q4::ref
