/*
 * Checks how a type description drives conversion in both directions between C++ values and Value.
 * Each test builds a description from the combinators, or takes the record and variant described
 * by hand below, and passes it to the marshalling, unmarshalling or type-text functions. Results
 * are compared exactly, with err turning a failed Result into its message. The wire shape depends
 * on the whole description and not just on its parts: an option inside a record, or a list of
 * pairs with String keys, is written differently from the general form.
 */
#include "rpc/src/lib/rpcmarshal.h"

#include <gtest/gtest.h>

namespace q4::rpc {
namespace {

using namespace types;
using V = Value;

// Reads the error only when there is one; a success gives "ok", which matches none of the expected
// messages.
template <class T>
std::string err(const Result<T>& r) {
  return r ? "ok" : r.error();
}

// A record {a: int; b: string option} described by hand.
struct Rec {
  std::int64_t a = 0;
  std::optional<std::string> b;
  bool operator==(const Rec&) const = default;
};

// The field descriptions serve twice: in the structure's list, and in the constructor, which asks
// for each field by name and type.
Typ<Rec> rec_typ() {
  // The setter changes a copy and returns it, so the record passed in is left as it was.
  Field<Rec, std::int64_t> a{"a", {"first"}, std::nullopt, basic<BasicType::Int>(), std::nullopt,
                             [](const Rec& r) { return r.a; }, [](std::int64_t v, const Rec& r) { Rec x = r; x.a = v; return x; }};
  Field<Rec, std::optional<std::string>> b{"b", {"second"}, std::nullopt, option(basic<BasicType::String>()), std::nullopt,
                                           [](const Rec& r) { return r.b; },
                                           [](std::optional<std::string> v, const Rec& r) { Rec x = r; x.b = v; return x; }};
  Structure<Rec> s{"rec", {a, b}, std::nullopt, nullptr};
  // The fields are captured by copy because the callback lives on in the returned description
  // after these locals are gone. It must be assigned before s is moved away. Fields are fetched in
  // order and the first error ends the work, so an empty Dict reports 'a' and never gets to b.
  s.constructor = [a, b](const FieldGetter& g) -> Result<Rec> {
    auto va = g.field_get(a.fname, a.field);
    if (!va) return error(va.error());
    auto vb = g.field_get(b.fname, b.field);
    if (!vb) return error(vb.error());
    return Rec{*va, *vb};
  };
  return structure(std::move(s));
}

// A variant: Plain (no contents) | Count of int.
struct Shape {
  std::optional<std::int64_t> count;  // absent: Plain
  bool operator==(const Shape&) const = default;
};

Typ<Shape> shape_typ() {
  // The first callback returns the contents if the value belongs to this tag and nullopt
  // otherwise; the second builds the value back. For a given Shape exactly one of the two tags
  // returns contents.
  Tag<Shape, Unit> plain{"Plain", {"no contents"}, std::nullopt, unit(),
                         [](const Shape& s) { return s.count ? std::nullopt : std::optional<Unit>(Unit{}); },
                         [](Unit) { return Shape{}; }};
  Tag<Shape, std::int64_t> count{"Count", {"a", "number"}, std::nullopt, basic<BasicType::Int>(),
                                 [](const Shape& s) { return s.count; }, [](std::int64_t n) { return Shape{n}; }};
  Variant<Shape> v{"shape", {plain, count}, std::nullopt, std::nullopt, nullptr};
  // As with the record, the tags are captured by copy so that they outlive this function.
  v.vconstructor = [plain, count](const std::string& tag, const TagGetter& g) -> Result<Shape> {
    // Lowering the tag before the comparison is what lets "plain" and "COUNT" match. The error for
    // an unknown tag still quotes the text as received.
    const std::string t = lowercase_ascii(tag);
    if (t == "plain") return g.tget(plain.tcontents).map([&](Unit u) { return plain.treview(u); });
    // tget converts the contents first, and treview runs only on success, so Count with Null
    // reports int's own error.
    if (t == "count") return g.tget(count.tcontents).map([&](std::int64_t n) { return count.treview(n); });
    return error("Unknown tag '" + tag + "'");
  };
  return variant(std::move(v));
}

TEST(Rpcmarshal, RecordsAreWrittenInReverseFieldOrderWithBareOptions) {
  const auto t = rec_typ();
  // An absent option leaves its key out altogether. A present one, in the next check, is written
  // as the bare S(x), without the Enum that an option outside a record gets.
  EXPECT_EQ(to_string(rpcmarshal::marshal(t, Rec{1, std::nullopt})), "{a:I(1)}");
  EXPECT_EQ(to_string(rpcmarshal::marshal(t, Rec{1, "x"})), "{b:S(x);a:I(1)}");
  // Keys match regardless of case, so "A" fills field a, and the missing b reads as nullopt and
  // not as an error.
  EXPECT_EQ(*rpcmarshal::unmarshal(t, V::Dict({{"A", V::Int(1)}})), (Rec{1, std::nullopt}));
  // With a repeated key the first entry wins: a becomes 2, not 3.
  EXPECT_EQ(*rpcmarshal::unmarshal(t, V::Dict({{"B", V::String("y")}, {"a", V::Int(2)}, {"a", V::Int(3)}})),
            (Rec{2, "y"}));
  EXPECT_EQ(err(rpcmarshal::unmarshal(t, V::Dict({}))), "No value found for key: 'a' when unmarshalling 'rec'");
  EXPECT_EQ(err(rpcmarshal::unmarshal(t, V::Enum({}))), "Expecting Rpc.Dict when unmarshalling a 'rec'");
  EXPECT_EQ(err(rpcmarshal::unmarshal(t, V::Dict({{"a", V::Int(1)}, {"b", V::Int(5)}}))),
            "Expected string, got 'I(5)'");
}

TEST(Rpcmarshal, EmptyRecordIsAnEmptyDict) {
  Structure<Unit> s{"empty", {}, std::nullopt, [](const FieldGetter&) -> Result<Unit> { return Unit{}; }};
  EXPECT_EQ(rpcmarshal::marshal(structure(s), Unit{}), V::Dict({}));
  // The padding inside each brace is printed even with no fields between, which gives the two
  // spaces.
  EXPECT_EQ(rpcmarshal::tydecl_of_t(structure(s)), "{  }");
}

TEST(Rpcmarshal, Variants) {
  const auto t = shape_typ();
  // A tag without contents is a bare String; one with contents is an Enum of exactly two items,
  // the tag and then the value.
  EXPECT_EQ(rpcmarshal::marshal(t, Shape{}), V::String("Plain"));
  EXPECT_EQ(rpcmarshal::marshal(t, Shape{7}), V::Enum({V::String("Count"), V::Int(7)}));
  EXPECT_EQ(*rpcmarshal::unmarshal(t, V::String("plain")), Shape{});
  EXPECT_EQ(*rpcmarshal::unmarshal(t, V::Enum({V::String("COUNT"), V::Int(3)})), Shape{3});
  const char* variant_error = "Expecting String or Enum when unmarshalling a variant";
  // These are refused for their shape, even where the tag text is a known one: Enums of one and
  // three items, a DateTime in place of a String, and a pair that does not start with a String.
  for (const V& bad : {V::Enum({V::String("Plain")}), V::Enum({V::String("Count"), V::Int(1), V::Int(2)}),
                       V::DateTime("Plain"), V::Enum({V::Int(1), V::Int(2)})}) {
    EXPECT_EQ(err(rpcmarshal::unmarshal(t, bad)), variant_error) << to_string(bad);
  }
  EXPECT_EQ(err(rpcmarshal::unmarshal(t, V::String("other"))), "Unknown tag 'other'");
  EXPECT_EQ(err(rpcmarshal::unmarshal(t, V::Enum({V::String("Count"), V::Null()}))), "Expected int, got 'N'");
}

TEST(Rpcmarshal, ListsTuplesAndOptions) {
  auto ints = list(basic<BasicType::Int>());
  // Both the Bool and the "x" are bad, yet the message names the "x": the later failure is the one
  // reported. Stopping at the first bad element would change this text.
  EXPECT_EQ(err(rpcmarshal::unmarshal(ints, V::Enum({V::Int(1), V::Bool(true), V::String("x")}))),
            "Failed to unmarshal array: Expected int, got string 'x' (when unmarshalling: S(x))");
  // An element's text is shown up to 128 bytes, then cut before a whole character.
  const std::string fits(125, 'a'), cut = std::string(125, 'a') + "\xc3\xa9";
  // "S(", 125 letters and ")" make exactly 128 bytes, so nothing is cut.
  EXPECT_EQ(err(rpcmarshal::unmarshal(ints, V::Enum({V::String(fits)}))),
            "Failed to unmarshal array: Expected int, got string '" + fits + "' (when unmarshalling: S(" + fits + "))");
  // The last character takes two bytes, 126 and 127 of the string, so after "S(" a cut at 128
  // would split it. Both bytes are dropped and the text ends after the letters. The inner message
  // has its own limit and still quotes the whole string.
  EXPECT_EQ(err(rpcmarshal::unmarshal(ints, V::Enum({V::String(cut)}))),
            "Failed to unmarshal array: Expected int, got string '" + cut + "' (when unmarshalling: S(" + fits + "...)");
  EXPECT_EQ(*rpcmarshal::unmarshal(ints, V::Enum({V::Int(1), V::String("2")})), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(err(rpcmarshal::unmarshal(ints, V::Null())), "Expecting array");
  EXPECT_EQ(err(rpcmarshal::unmarshal(array(basic<BasicType::Int>()), V::Null())), "Expecting Array");

  auto opt = option(basic<BasicType::Int>());
  // An option by itself is an Enum of zero or one items; two items are refused.
  EXPECT_EQ(*rpcmarshal::unmarshal(opt, V::Enum({})), std::nullopt);
  EXPECT_EQ(*rpcmarshal::unmarshal(opt, V::Enum({V::Int(3)})), 3);
  EXPECT_EQ(err(rpcmarshal::unmarshal(opt, V::Enum({V::Int(3), V::Int(4)}))), "Expecting an Enum value, got '[I(3);I(4)]'");
  EXPECT_EQ(rpcmarshal::marshal(opt, std::optional<std::int64_t>(5)), V::Enum({V::Int(5)}));

  auto pair = tuple(basic<BasicType::Int>(), basic<BasicType::Int>());
  EXPECT_EQ(err(rpcmarshal::unmarshal(pair, V::Enum({V::Int(1)}))), "Too many items in a tuple!");
  EXPECT_EQ(err(rpcmarshal::unmarshal(pair, V::Int(1))), "Expecting Rpc.Enum when unmarshalling a tuple");
  // Both items are bad here and the first is reported, the opposite of a list.
  EXPECT_EQ(err(rpcmarshal::unmarshal(pair, V::Enum({V::String("a"), V::Bool(true)}))), "Expected int, got string 'a'");

  auto nested = tuple(basic<BasicType::Int>(), tuple(basic<BasicType::Int>(), basic<BasicType::Int>()));
  const std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>> x{1, {2, 3}};
  // A pair whose second part is a pair is written flat, as three items and not as an Enum inside
  // an Enum. Reading back therefore relies on the description to know where the inner pair begins.
  EXPECT_EQ(rpcmarshal::marshal(nested, x), V::Enum({V::Int(1), V::Int(2), V::Int(3)}));
  EXPECT_EQ(*rpcmarshal::unmarshal(nested, V::Enum({V::Int(1), V::Int(2), V::Int(3)})), x);
  EXPECT_EQ(err(rpcmarshal::unmarshal(nested, V::Enum({}))), "Too many items in a tuple!");
  EXPECT_EQ(err(rpcmarshal::unmarshal(nested, V::Enum({V::Int(1), V::Int(2)}))), "Too many items in a tuple!");

  auto t3 = tuple3(basic<BasicType::Int>(), basic<BasicType::String>(), basic<BasicType::Bool>());
  const std::tuple<std::int64_t, std::string, bool> y{1, "s", true};
  EXPECT_EQ(rpcmarshal::marshal(t3, y), V::Enum({V::Int(1), V::String("s"), V::Bool(true)}));
  EXPECT_EQ(*rpcmarshal::unmarshal(t3, rpcmarshal::marshal(t3, y)), y);
  // tuple3 and tuple4 are kinds of their own, with count messages that differ from those of nested
  // pairs.
  EXPECT_EQ(err(rpcmarshal::unmarshal(t3, V::Enum({}))), "Expecting precisely 3 items when unmarshalling a Tuple3");
  EXPECT_EQ(err(rpcmarshal::unmarshal(t3, V::Null())), "Expecting Rpc.Enum when unmarshalling a tuple3");
  EXPECT_EQ(err(rpcmarshal::unmarshal(t3, V::Enum({V::Int(1), V::Int(2), V::Int(3)}))), "Expected string, got 'I(2)'");
  auto t4 = tuple4(basic<BasicType::Int>(), basic<BasicType::Int>(), basic<BasicType::Int>(), unit());
  EXPECT_EQ(err(rpcmarshal::unmarshal(t4, V::Enum({}))),
            "Expecting precisely 4 items in an Enum when unmarshalling a Tuple4");
  EXPECT_EQ(err(rpcmarshal::unmarshal(t4, V::Dict({}))), "Expecting Rpc.Enum when unmarshalling a tuple4");
}

TEST(Rpcmarshal, PairListsAndDicts) {
  auto kv = list(tuple(basic<BasicType::String>(), basic<BasicType::Int>()));
  // A vector of pairs keeps both order and repeated keys, so the two entries for "k" survive the
  // trip in each direction.
  const std::vector<std::pair<std::string, std::int64_t>> pairs{{"k", 1}, {"k", 2}};
  EXPECT_EQ(rpcmarshal::marshal(kv, pairs), V::Dict({{"k", V::Int(1)}, {"k", V::Int(2)}}));
  EXPECT_EQ(*rpcmarshal::unmarshal(kv, V::Dict({{"k", V::Int(1)}, {"k", V::Int(2)}})), pairs);
  // Once the first part is a String, only a Dict is read; even an empty Enum is refused.
  EXPECT_EQ(err(rpcmarshal::unmarshal(kv, V::Enum({}))), "Unhandled");
  // The wrapped message quotes the entry's value, B(true), but not its key.
  EXPECT_EQ(err(rpcmarshal::unmarshal(kv, V::Dict({{"a", V::Bool(true)}}))),
            "Failed to unmarshal array: Expected int, got 'B(true)' (when unmarshalling: B(true))");
  // Only a String key makes the Dict form; a DateTime first part does not.
  auto dated = list(tuple(date_time(), basic<BasicType::Int>()));
  EXPECT_EQ(rpcmarshal::marshal(dated, {{"d", 1}}), V::Enum({V::Enum({V::DateTime("d"), V::Int(1)})}));

  auto sd = dict<BasicType::String>(basic<BasicType::Bool>());
  EXPECT_EQ(rpcmarshal::marshal(sd, {{"x", true}}), V::Dict({{"x", V::Bool(true)}}));
  EXPECT_EQ(err(rpcmarshal::unmarshal(sd, V::Enum({}))), "Unhandled");

  auto id = dict<BasicType::Int>(basic<BasicType::Bool>());
  // An Int cannot be a Dict key, so each entry becomes an Enum of key and value. The next two
  // checks show that unmarshalling refuses this form and the Dict form alike, each with its own
  // message.
  EXPECT_EQ(rpcmarshal::marshal(id, {{1, true}}), V::Enum({V::Enum({V::Int(1), V::Bool(true)})}));
  EXPECT_EQ(err(rpcmarshal::unmarshal(id, rpcmarshal::marshal(id, {{1, true}}))), "Unhandled");
  EXPECT_EQ(err(rpcmarshal::unmarshal(id, V::Dict({}))), "Expecting something other than a Dict type");
}

TEST(Rpcmarshal, BasicsAndAbstract) {
  // Int32 and Char are both written as Int, in line with rpc_of_int32 and rpc_of_char.
  EXPECT_EQ(rpcmarshal::marshal(basic<BasicType::Int32>(), std::int32_t{-1}), V::Int(-1));
  EXPECT_EQ(rpcmarshal::marshal(basic<BasicType::Char>(), static_cast<unsigned char>('A')), V::Int(65));
  EXPECT_EQ(err(rpcmarshal::unmarshal(basic<BasicType::Char>(), V::Int(300))), "Char out of range (300)");
  EXPECT_EQ(err(rpcmarshal::unmarshal(basic<BasicType::Int64>(), V::String("12a"))), "Expected int64, got string '12a'");
  // The C++ side is a plain string; it is the description that selects the DateTime case.
  EXPECT_EQ(rpcmarshal::marshal(date_time(), std::string("t")), V::DateTime("t"));
  EXPECT_EQ(err(rpcmarshal::unmarshal(unit(), V::Enum({}))), "Expected unit, got '[]'");
  // An abstract type supplies its own two conversions. Doubling one way and halving the other (4
  // to 8 and back) proves that the callbacks run, since passing the number through would fail.
  Abstract<int> a{"abs", {}, [](const int& x) { return V::Int(x * 2); },
                  [](const V& v) -> Result<int> { return static_cast<int>(v.as_int() / 2); }};
  EXPECT_EQ(rpcmarshal::marshal(abstract(a), 4), V::Int(8));
  EXPECT_EQ(*rpcmarshal::unmarshal(abstract(a), V::Int(8)), 4);
}

TEST(Rpcmarshal, TypeText) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // The text is coarser than the description: a dict prints as a list of pairs, an array as a list
  // and a date as string. A tag's description words are joined with spaces, and an abstract type
  // prints without needing its callbacks.
  const Case cases[] = {
      {rpcmarshal::tydecl_of_t(dict<BasicType::String>(option(basic<BasicType::Int>()))), "(string * int option) list"},
      {rpcmarshal::tydecl_of_t(array(basic<BasicType::Char>())), "char list"},
      {rpcmarshal::tydecl_of_t(date_time()), "string"},
      {rpcmarshal::tydecl_of_t(tuple(basic<BasicType::Int32>(), unit())), "(int32 * unit)"},
      {rpcmarshal::tydecl_of_t(tuple4(basic<BasicType::Int64>(), basic<BasicType::Bool>(), basic<BasicType::Float>(),
                                      basic<BasicType::String>())),
       "(int64 * bool * float * string)"},
      {rpcmarshal::tydecl_of_t(rec_typ()), "{ a: int; b: string option; }"},
      {rpcmarshal::tydecl_of_t(shape_typ()), "| Plain (unit) (** no contents *) | Count (int) (** a number *)"},
      {rpcmarshal::tydecl_of_t(abstract(Abstract<int>{})), "<abstract>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Rpcmarshal, Predefined) {
  const auto& all = predefined();
  // This has to be an ASSERT: the loop below indexes eight entries, and carrying on with a shorter
  // list would read past its end.
  ASSERT_EQ(all.size(), 8u);
  const char* names[] = {"int", "int32", "int64", "bool", "float", "string", "char", "unit"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(all[i].name, names[i]);
  EXPECT_EQ(all.front().description, std::vector<std::string>{"Native integer"});
  // Unit is a case of its own, while string, checked below, is one of the basic types.
  EXPECT_EQ(all.back().kase, Case::Unit);
  EXPECT_EQ(all[5].tydecl(), "string");
  EXPECT_EQ(string_def().ty.kase(), Case::Basic);
}

TEST(Rpcmarshal, TailrecMapKeepsOrderOnLongLists) {
  // With 200000 elements, a version that recursed once per element would risk exhausting the
  // stack. The two ends, 0 + 1 and 199999 + 1, show that the order is kept.
  std::vector<int> l(200000);
  for (int i = 0; i < 200000; ++i) l[i] = i;
  auto out = rpcmarshal::tailrec_map([](int x) { return x + 1; }, l);
  EXPECT_EQ(out.front(), 1);
  EXPECT_EQ(out.back(), 200000);
}

}  // namespace
}  // namespace q4::rpc
