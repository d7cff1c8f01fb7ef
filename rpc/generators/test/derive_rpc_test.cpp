#include <gtest/gtest.h>

#include "rpc/generators/test/fixtures.h"

namespace q4::fixtures {
namespace {

using rpc::Value;
using V = Value;
using derive::of_rpc;
using derive::to_rpc;

// The failure text of decoding v as T, or "ok".
template <class T, unsigned F = derive::none>
std::string fails(const Value& v) {
  try {
    (void)of_rpc<T, F>(v);
    return "ok";
  } catch (const Failure& e) {
    return e.message();
  }
}

V S(std::string s) { return V::String(std::move(s)); }
V I(std::int64_t i) { return V::Int(i); }
V E(rpc::Enum l) { return V::Enum(std::move(l)); }
V D(rpc::Dict d) { return V::Dict(std::move(d)); }

TEST(DeriveRpc, RecordsKeepDeclarationOrderAndWriteOptionsBare) {
  EXPECT_EQ(rpc_of_rec(Rec{1, std::nullopt}), D({{"a", I(1)}}));
  EXPECT_EQ(rpc_of_rec(Rec{1, "x"}), D({{"a", I(1)}, {"b", S("x")}}));
  EXPECT_EQ(rec_of_rpc(D({{"A", I(1)}})), (Rec{1, std::nullopt}));
  EXPECT_EQ(rec_of_rpc(D({{"a", I(1)}, {"a", I(2)}, {"c", I(9)}, {"B", S("y")}})), (Rec{2, "y"}));
  // The member of an optional field is the bare value, never a wrapped option.
  EXPECT_EQ(fails<Rec>(D({{"a", I(1)}, {"b", E({})}})), "Expected string, got '[]'");
  EXPECT_EQ(fails<Rec>(D({})), "Undefined field: Expecting 'a'");
  EXPECT_EQ(fails<XY>(D({})), "Undefined field: Expecting 'y'");
  EXPECT_EQ(fails<XY>(D({{"Y", I(1)}})), "Undefined field: Expecting 'x'");
  EXPECT_EQ(fails<Rec>(E({})), "Expecting Rpc.Dict, but found '[]'");
  // A bad member fails at once, even when a later member would replace it.
  EXPECT_EQ(fails<Rec>(D({{"a", S("z")}, {"a", I(1)}})), "int_of_string");
}

TEST(DeriveRpc, KeysAreMatchedLowerCasedAndTheFirstDeclaredFieldTakesASharedKey) {
  const Keys k{"n", {"t"}, "m", {1, {2, 3}}};
  const V wire = D({{"name", S("n")},
                    {"Tags", E({S("t")})},
                    {"NAME", S("m")},
                    {"nest", E({I(1), E({I(2), I(3)})})}});
  EXPECT_EQ(to_rpc(k), wire);
  // "name" and "NAME" both lower-case to the key of the first declared field;
  // the second field is never filled.
  EXPECT_EQ(fails<Keys>(wire), "Undefined field: Expecting 'name'");
  EXPECT_EQ(fails<Keys>(D({{"name", S("n")}, {"tags", E({})}, {"nest", E({I(1), E({I(2), I(3)})})}})),
            "Undefined field: Expecting 'name'");
}

TEST(DeriveRpc, VariantCases) {
  struct Case {
    Shape x;
    V wire;
  };
  const Case cases[] = {
      {Pair{1, 2}, E({S("Pair"), I(1), I(2)})},
      {std::pair<std::int64_t, std::int64_t>{1, 2}, E({S("Single"), E({I(1), I(2)})})},
      {Plain{}, S("Plain")},
      {std::string("s"), E({S("nm"), S("s")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rpc(c.x), c.wire) << rpc::to_string(c.wire);
    EXPECT_EQ(of_rpc<Shape>(c.wire), c.x) << rpc::to_string(c.wire);
  }
  EXPECT_EQ(of_rpc<Shape>(S("PLAIN")), Shape(Plain{}));
  EXPECT_EQ(of_rpc<Shape>(E({S("pAIR"), I(3), I(4)})), Shape(Pair{3, 4}));
  const char* unhandled = "Unhandled pattern when unmarshalling variant type: found '";
  const std::pair<V, std::string> bad[] = {
      {I(3), "I(3)"},
      {S("Other"), "S(other)"},
      {E({S("Plain")}), "[S(plain)]"},
      {S("Pair"), "S(pair)"},
      {E({S("PAIR"), I(1)}), "[S(pair);I(1)]"},
      {E({S("Pair"), I(1), I(2), I(3)}), "[S(pair);I(1);I(2);I(3)]"},
      {E({S("Single"), I(1), I(2)}), "[S(single);I(1);I(2)]"},
      {E({I(1), S("Pair")}), "[I(1);S(Pair)]"},
  };
  for (const auto& [v, found] : bad) EXPECT_EQ(fails<Shape>(v), unhandled + found + "'");
  // A matched case passes its arguments' failures through.
  EXPECT_EQ(fails<Shape>(E({S("Single"), I(1)})), "Expecting Rpc.Enum, but found 'I(1)'");
}

TEST(DeriveRpc, ArgumentOrderIsAnAttributeOfTheDeclaration) {
  const V both_bad = E({S("Both"), S("x"), I(2)});
  const V tuple_bad = E({S("Tup"), E({S("x"), I(2)})});
  EXPECT_EQ(fails<Args<0>>(both_bad), "int_of_string");
  EXPECT_EQ(fails<Args<1>>(both_bad), "Expected string, got 'I(2)'");
  EXPECT_EQ(fails<Args<0>>(tuple_bad), "int_of_string");
  EXPECT_EQ(fails<Args<1>>(tuple_bad), "Expected string, got 'I(2)'");
  EXPECT_EQ(of_rpc<Args<1>>(E({S("both"), I(1), S("s")})), Args<1>(Both<1>{1, "s"}));
  // Alias flags are given at the call.
  using Id = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(fails<Id>(E({I(1), S("x")})), "Expected string, got 'I(1)'");
  EXPECT_EQ((fails<Id, derive::last_first | derive::int64>(E({I(1), S("x")}))), "Int64.of_string");
  EXPECT_EQ((fails<Id, derive::int64>(E({S("q"), V::Bool(true)}))), "Expected int64, got 'B(true)'");
  EXPECT_EQ(fails<Id>(E({S("q"), V::Bool(true)})), "Expected int, got 'B(true)'");
}

}  // namespace
}  // namespace q4::fixtures
