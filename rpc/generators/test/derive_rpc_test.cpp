/*
 * Checks to_rpc and of_rpc by comparing the wires of fixture values with wires built by hand,
 * reading wires back, and matching the exact failure text of refused input. S, I, E and D build
 * the wires, and fails runs one decode and returns its message. Several tests feed input with two
 * faults, so that the message shows which part was read first. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "rpc/generators/test/fixtures.h"
#include "testing/failure.h"

namespace q4::fixtures {
namespace {

using rpc::Value;
using V = Value;
using derive::of_rpc;
using derive::to_rpc;

// The failure text of decoding v as T, or "(no failure)".
template <class T, unsigned F = derive::none>
std::string fails(const Value& v) {
  return test::failure_of([&] { return of_rpc<T, F>(v); });
}

V S(std::string s) { return V::String(std::move(s)); }
V I(std::int64_t i) { return V::Int(i); }
V E(rpc::Enum l) { return V::Enum(std::move(l)); }
V D(rpc::Dict d) { return V::Dict(std::move(d)); }

TEST(DeriveRpc, RecordsKeepDeclarationOrderAndWriteOptionsBare) {
  // An empty optional field leaves no member at all, and a full one is written as its bare value.
  EXPECT_EQ(rpc_of_rec(Rec{1, std::nullopt}), D({{"a", I(1)}}));
  EXPECT_EQ(rpc_of_rec(Rec{1, "x"}), D({{"a", I(1)}, {"b", S("x")}}));
  // Keys match without regard to case, so "A" fills the field a.
  EXPECT_EQ(rec_of_rpc(D({{"A", I(1)}})), (Rec{1, std::nullopt}));
  // Of two members with the same key the later one wins, giving 2, and the unknown key "c" is
  // ignored.
  EXPECT_EQ(rec_of_rpc(D({{"a", I(1)}, {"a", I(2)}, {"c", I(9)}, {"B", S("y")}})), (Rec{2, "y"}));
  // The member of an optional field is the bare value, never a wrapped option.
  EXPECT_EQ(fails<Rec>(D({{"a", I(1)}, {"b", E({})}})), "Expected string, got '[]'");
  EXPECT_EQ(fails<Rec>(D({})), "Undefined field: Expecting 'a'");
  // With both members missing y is reported, and x only once y is present, so missing fields are
  // looked for from y back to x.
  EXPECT_EQ(fails<XY>(D({})), "Undefined field: Expecting 'y'");
  EXPECT_EQ(fails<XY>(D({{"Y", I(1)}})), "Undefined field: Expecting 'x'");
  EXPECT_EQ(fails<Rec>(E({})), "Expecting Rpc.Dict, but found '[]'");
  // A bad member fails at once, even when a later member would replace it.
  EXPECT_EQ(fails<Rec>(D({{"a", S("z")}, {"a", I(1)}})), "int_of_string");
}

TEST(DeriveRpc, KeysAreMatchedLowerCasedAndTheFirstDeclaredFieldTakesASharedKey) {
  // The declared spelling is kept when writing, so the wire has "name" and "NAME" as separate
  // members.
  const Keys k{"n", {"t"}, "m", {1, {2, 3}}};
  const V wire = D({{"name", S("n")},
                    {"Tags", E({S("t")})},
                    {"NAME", S("m")},
                    {"nest", E({I(1), E({I(2), I(3)})})}});
  EXPECT_EQ(to_rpc(k), wire);
  // "name" and "NAME" both lower-case to the key of the first declared field;
  // the second field is never filled.
  EXPECT_EQ(fails<Keys>(wire), "Undefined field: Expecting 'name'");
  // The text is the same with a single "name" member, because the field left empty is the second
  // one in both cases and the message gives its lower-cased key. Such a record can be written but
  // not read back.
  EXPECT_EQ(fails<Keys>(D({{"name", S("n")}, {"tags", E({})}, {"nest", E({I(1), E({I(2), I(3)})})}})),
            "Undefined field: Expecting 'name'");
}

TEST(DeriveRpc, VariantCases) {
  struct Case {
    Shape x;
    V wire;
  };
  // A case with two members spreads them after the tag, while a case whose one argument is a pair
  // nests that pair in its own Enum. An empty case is a bare String.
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
  // Tags match in any case on reading.
  EXPECT_EQ(of_rpc<Shape>(S("PLAIN")), Shape(Plain{}));
  EXPECT_EQ(of_rpc<Shape>(E({S("pAIR"), I(3), I(4)})), Shape(Pair{3, 4}));
  const char* unhandled = "Unhandled pattern when unmarshalling variant type: found '";
  // Each wire has an unknown tag, a wrong number of arguments or no leading tag. The message
  // lower-cases a String only where a tag is expected, so "Pair" in second place keeps its
  // capital.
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
  // Both arguments are wrong here, so the failure shows which one is decoded first: int_of_string
  // means the first argument, the string failure means the second.
  const V both_bad = E({S("Both"), S("x"), I(2)});
  // The same two faults inside one tuple argument; the declaration's order flag reaches into the
  // tuple as well.
  const V tuple_bad = E({S("Tup"), E({S("x"), I(2)})});
  EXPECT_EQ(fails<Args<0>>(both_bad), "int_of_string");
  EXPECT_EQ(fails<Args<1>>(both_bad), "Expected string, got 'I(2)'");
  EXPECT_EQ(fails<Args<0>>(tuple_bad), "int_of_string");
  EXPECT_EQ(fails<Args<1>>(tuple_bad), "Expected string, got 'I(2)'");
  // The decoding order does not change where the values go: 1 and "s" still land in their own
  // members.
  EXPECT_EQ(of_rpc<Args<1>>(E({S("both"), I(1), S("s")})), Args<1>(Both<1>{1, "s"}));
  // Alias flags are given at the call.
  using Id = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(fails<Id>(E({I(1), S("x")})), "Expected string, got 'I(1)'");
  // With last_first the second element is read first, and with int64 it fails with the text of the
  // int64 decoder.
  EXPECT_EQ((fails<Id, derive::last_first | derive::int64>(E({I(1), S("x")}))), "Int64.of_string");
  // The int64 flag alone changes only which integer type the message names.
  EXPECT_EQ((fails<Id, derive::int64>(E({S("q"), V::Bool(true)}))), "Expected int64, got 'B(true)'");
  EXPECT_EQ(fails<Id>(E({S("q"), V::Bool(true)})), "Expected int, got 'B(true)'");
}

TEST(DeriveRpc, PairListsAreDictsWhenTheKeyIsStringLike) {
  // The repeated key "k" must survive: pair lists are written as they stand, without merging, and
  // read back in the same order.
  const Lists x{{{"k", 1}, {"k", 2}}, {{1, 2}}, {}};
  const V wire = D({{"named", D({{"k", I(1)}, {"k", I(2)}})},
                    {"numbered", E({E({I(1), I(2)})})},
                    {"forced", D({})}});
  EXPECT_EQ(to_rpc(x), wire);
  EXPECT_EQ(of_rpc<Lists>(wire), x);
  // The `dict` flag forces the Dict form; an Int key then fails string_of_rpc.
  try {
    (void)to_rpc(Lists{{}, {}, {{1, 2}}});
    // Reached only when to_rpc does not throw; without it the test would pass with no failure
    // raised.
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Expected string, got 'I(1)'");
  }
  EXPECT_EQ(fails<Lists>(D({{"named", E({})}, {"numbered", E({})}, {"forced", D({})}})),
            "Expecting Rpc.Dict, but found '[]'");
  EXPECT_EQ(fails<Lists>(D({{"named", D({})}, {"numbered", D({})}, {"forced", D({})}})),
            "Expecting Rpc.Enum, but found '{}'");
  // An element with one item instead of two is refused by the list's pair reader, which words its
  // message differently from an ordinary tuple.
  EXPECT_EQ(fails<Lists>(D({{"named", D({})}, {"numbered", E({E({I(1)})})}, {"forced", D({})}})),
            "Expecting Rpc.Enum (within an Enum), but found '[I(1)]'");
  EXPECT_EQ(fails<Lists>(D({{"named", D({})}, {"numbered", E({I(1)})}, {"forced", D({})}})),
            "Expecting Rpc.Enum (within an Enum), but found 'I(1)'");
  // Forced Dict keys are decoded from String by the key's decoder.
  EXPECT_EQ(of_rpc<Lists>(D({{"named", D({})}, {"numbered", E({})}, {"forced", D({{"7", I(8)}})}})).forced,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 8}}));

  // A declared key type is string-like when its decoder accepts String "":
  // a tag union with a default does, a variant without such a case does not.
  EXPECT_EQ(to_rpc(std::vector<std::pair<Level, std::int64_t>>{{Level::High, 1}}), D({{"High", I(1)}}));
  EXPECT_EQ(to_rpc(std::vector<std::pair<Colour, std::int64_t>>{{Colour::Red, 1}}), E({E({S("Red"), I(1)})}));
  EXPECT_EQ(to_rpc(std::vector<std::pair<rpc::Value, bool>>{{S("v"), true}}), D({{"v", V::Bool(true)}}));
  // A double key is not string-like, so these pairs stay a list of two-element Enums, unlike the
  // Value key above.
  EXPECT_EQ(to_rpc(std::vector<std::pair<double, bool>>{{1.5, true}}), E({E({V::Float(1.5), V::Bool(true)})}));
  // A list of triples is an ordinary list of tuples.
  using Triples = std::vector<std::tuple<std::string, std::int64_t, bool>>;
  EXPECT_EQ(to_rpc(Triples{{"a", 1, true}}), E({E({S("a"), I(1), V::Bool(true)})}));
}

TEST(DeriveRpc, BasicsOptionsListsAndTuples) {
  // An unsigned char travels as its number, so 'A' is Int 65.
  EXPECT_EQ(to_rpc(static_cast<unsigned char>('A')), I(65));
  EXPECT_EQ(of_rpc<unsigned char>(I(66)), 'B');
  EXPECT_EQ(to_rpc(std::vector<std::int64_t>{}), E({}));
  // Outside a record field an option is an Enum of zero or one element, so the empty option and
  // the empty list have the same wire.
  EXPECT_EQ(to_rpc(std::optional<std::int64_t>()), E({}));
  EXPECT_EQ(to_rpc(std::optional<std::int64_t>(3)), E({I(3)}));
  EXPECT_EQ(to_rpc(Unit{}), V::Null());
  EXPECT_EQ(to_rpc(std::int32_t{-1}), I(-1));
  using P = std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>;
  // Nested pairs are not flattened.
  EXPECT_EQ(to_rpc(P{1, {2, 3}}), E({I(1), E({I(2), I(3)})}));
  struct Bad {
    V v;
    std::string message;
  };
  // Two elements are too many for an option, and a bare Int is not taken as a full one.
  const Bad opt[] = {{E({I(1), I(2)}), "Expecting Rpc.Enum, but found '[I(1);I(2)]'"}, {I(1), "Expecting Rpc.Enum, but found 'I(1)'"}};
  for (const auto& b : opt) EXPECT_EQ(fails<std::optional<std::int64_t>>(b.v), b.message);
  EXPECT_EQ(fails<std::vector<std::int64_t>>(D({})), "Expecting Rpc.Enum, but found '{}'");
  EXPECT_EQ(fails<std::vector<std::int64_t>>(E({I(1), V::Bool(true)})), "Expected int, got 'B(true)'");
  EXPECT_EQ(fails<P>(E({I(1), I(2), I(3)})), "Expecting Rpc.Enum, but found '[I(1);I(2);I(3)]'");
  // The outer pair has the right length, so the message quotes only the inner value that should
  // have been a pair.
  EXPECT_EQ(fails<P>(E({I(1), I(2)})), "Expecting Rpc.Enum, but found 'I(2)'");
  using T3 = std::tuple<std::int64_t, std::string, bool>;
  EXPECT_EQ(of_rpc<T3>(E({I(1), S("s"), V::Bool(false)})), (T3{1, "s", false}));
  EXPECT_EQ(fails<T3>(E({I(1), S("s")})), "Expecting Rpc.Enum, but found '[I(1);S(s)]'");
}

TEST(DeriveRpc, TagUnions) {
  struct Case {
    Row x;
    V wire;
  };
  // The pair under Baz is one argument and so is nested. The last two rows hold inherited types,
  // which write their own tag with nothing around it.
  const Case cases[] = {
      {Foo{4}, E({S("Foo"), I(4)})},
      {Plain{}, S("Bar")},
      {std::pair<std::int64_t, std::string>{1, "x"}, E({S("Baz"), E({I(1), S("x")})})},
      {Mode::Alive, S("Alive")},
      {Level::High, S("High")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rpc(c.x), c.wire) << rpc::to_string(c.wire);
    EXPECT_EQ(of_rpc<Row>(c.wire), c.x) << rpc::to_string(c.wire);
  }
  EXPECT_EQ(of_rpc<Row>(S("BAR")), Row(Plain{}));
  EXPECT_EQ(of_rpc<Mode>(S("aLL")), Mode::All);
  // Inherited types are tried last first, on the value as received: Mode
  // first, then Level, whose default takes every other tag.
  EXPECT_EQ(of_rpc<Row>(S("all")), Row(Mode::All));
  EXPECT_EQ(of_rpc<Row>(S("HIGH")), Row(Level::High));
  EXPECT_EQ(of_rpc<Row>(S("Nothing")), Row(Level::Unknown));
  // Foo without its argument does not match Foo, so the value falls through to the default of
  // Level.
  EXPECT_EQ(of_rpc<Row>(E({S("Foo")})), Row(Level::Unknown));
  // A default needs something shaped like a tag; an Int is refused even though Level has a
  // default.
  EXPECT_EQ(fails<Row>(I(1)), "Unknown tag/contents");
  EXPECT_EQ(fails<Mode>(E({S("Foo")})), "Unknown tag/contents");
  EXPECT_EQ(fails<Mode>(S("some")), "Unknown tag/contents");
  EXPECT_EQ(of_rpc<Level>(E({S("x"), I(1)})), Level::Unknown);
  // An Enum counts as a tag only when its first element is a String, so the default does not apply
  // here, unlike the line above.
  EXPECT_EQ(fails<Level>(E({I(1)})), "Unknown tag/contents");
  EXPECT_EQ(fails<Level>(V::Null()), "Unknown tag/contents");
  // A tuple argument matches only a nested Enum of its arity; a matched tag
  // passes its argument's failure through.
  EXPECT_EQ(of_rpc<Row>(E({S("Baz"), I(1), S("x")})), Row(Level::Unknown));
  EXPECT_EQ(fails<Row>(E({S("Foo"), S("x")})), "int_of_string");
}

TEST(DeriveRpc, EveryKindOfMemberRoundTrips) {
  All x;
  x.i = -5;
  x.i32 = 7;
  x.b = true;
  x.f = 2.5;
  x.s = "text";
  // Above 127, so a conversion through a signed char would change it.
  x.c = 200;
  x.any = D({{"k", V::Null()}});
  x.cs = std::vector<Colour>{Colour::Green, Colour::Red};
  x.t3 = {1, "two", false};
  // Level is string-like as a key and Colour is not, so these two equal-looking lists are written
  // as a Dict and as a list of pairs.
  x.by_level = {{Level::Low, 1}, {Level::High, 2}};
  x.by_colour = {{Colour::Green, 3}};
  x.shape = Pair{8, 9};
  x.row = Mode::All;
  const V wire = to_rpc(x);
  // The whole text is compared, which fixes the member order as well as the form of each member.
  EXPECT_EQ(rpc::to_string(wire),
            "{u:N;i:I(-5);i32:I(7);b:B(true);f:F(2.5);s:S(text);c:I(200);any:{k:N};cs:[S(Green);S(Red)];"
            "t3:[I(1);S(two);B(false)];by_level:{Low:I(1);High:I(2)};by_colour:[[S(Green);I(3)]];"
            "shape:[S(Pair);I(8);I(9)];row:S(All)}");
  EXPECT_EQ(of_rpc<All>(wire), x);
  // An enum value without a case cannot be written.
  EXPECT_THROW((void)to_rpc(static_cast<Colour>(9)), Failure);
}

TEST(DeriveRpc, TraitDeclarationsAndEqualAlternatives) {
  // Both alternatives hold the same type, so they must be built by index, and the tag is all that
  // tells them apart on the wire.
  const Origin anon(std::in_place_index<0>, "a");
  const Origin named(std::in_place_index<1>, "n");
  EXPECT_EQ(to_rpc(anon), E({S("Anonymous"), S("a")}));
  EXPECT_EQ(to_rpc(named), E({S("Name"), S("n")}));
  // Comparing the variants also compares their indexes, so a value read into the wrong alternative
  // would fail.
  EXPECT_EQ(of_rpc<Origin>(E({S("name"), S("n")})), named);
  EXPECT_EQ(of_rpc<Origin>(E({S("ANONYMOUS"), S("a")})), anon);
  // The same declaration also serves the typed description.
  EXPECT_EQ(derive::typ_of<Origin>().kase(), rpc::types::Case::Variant);
}

}  // namespace
}  // namespace q4::fixtures
