/*
 * Checks the descriptions that typ_of builds, both by looking inside them and by handing them to
 * rpcmarshal, which writes, reads and prints values from them. Here errors come back in a Result
 * instead of being thrown; read decodes a wire, and err turns the result into text that can be
 * compared. Many cases rely on fields being handled from the last to the first, which shows in the
 * written order and in which error is reported. The last test runs to_rpc and of_rpc beside
 * rpcmarshal to fix where their wires agree and differ.
 */
#include <gtest/gtest.h>

#include "rpc/generators/test/fixtures.h"
#include "rpc/src/lib/rpcmarshal.h"

namespace q4::fixtures {
namespace {

using namespace rpc::types;
using derive::typ_of;
using rpc::Value;
using V = Value;

V S(std::string s) { return V::String(std::move(s)); }
V I(std::int64_t i) { return V::Int(i); }
V E(rpc::Enum l) { return V::Enum(std::move(l)); }
V D(rpc::Dict d) { return V::Dict(std::move(d)); }

template <class T>
std::string err(const Result<T>& r) {
  // Success gives "ok", so a single comparison covers good and bad input.
  return r ? "ok" : r.error();
}

template <class T>
Result<T> read(const V& v) {
  return rpcmarshal::unmarshal(typ_of<T>(), v);
}

TEST(DeriveRpcty, RecordStructureAndFieldDescriptions) {
  const Structure<Keys>* s = structure_of(typ_of<Keys>());
  // An ASSERT and not an EXPECT, since the lines below dereference s.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sname, "keys");
  std::vector<std::string> names;
  for (const auto& f : s->fields) names.push_back(f->fname());
  // The description lists fields in declaration order with their spelling kept, although
  // marshalling writes them in reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "Tags", "NAME", "nest"}));
  EXPECT_EQ(s->version, std::nullopt);

  const auto& tags = derive::field_of<Keys, 1>();
  const auto& name = derive::field_of<Keys, 0>();
  const auto& one_v = derive::field_of<One, 0>();
  EXPECT_EQ(tags.fname, "Tags");
  EXPECT_EQ(tags.fversion, (rpc::Version{1, 2, 3}));
  EXPECT_EQ(tags.field.kase(), Case::List);
  EXPECT_EQ(tags.fdefault, std::nullopt);
  EXPECT_EQ(name.fdescription, std::vector<std::string>{"the name"});
  EXPECT_EQ(rpcmarshal::tydecl_of_t(typ_of<Keys>()),
            "{ name: string; Tags: string list; NAME: string; nest: (int * (int * int)); }");

  const Keys k{"n", {"t"}, "m", {1, {2, 3}}};
  EXPECT_EQ(tags.fget(k), std::vector<std::string>{"t"});
  // The record has several fields, so the setter works on a copy of k and the other members carry
  // over.
  EXPECT_EQ(tags.fset({"u"}, k), (Keys{"n", {"u"}, "m", {1, {2, 3}}}));
  One one{4};
  // With a single field the setter builds a new record and does not need the old one.
  EXPECT_EQ(one_v.fset(9, one).v, 9);

  const auto& def = derive::def_of<Keys>();
  EXPECT_EQ(def.name, "keys");
  EXPECT_EQ(def.description, (std::vector<std::string>{"Keys of a record.", "Second line."}));
  EXPECT_EQ(edition_def().description, std::vector<std::string>{"Record representing software edition"});
  // The addresses are compared: the function made by the macro returns the one cached description,
  // not a copy.
  EXPECT_EQ(&typ_of_edition(), &typ_of<Edition>());
}

TEST(DeriveRpcty, CommentLines) {
  // Text is split at the newline, and each line loses its surrounding white space, including
  // carriage returns and form feeds.
  EXPECT_EQ(derive::comment_lines(" a \t\n\r b\f "), (std::vector<std::string>{"a", "b"}));
  // A final newline leaves an empty last line, and the empty text below gives one empty line, not
  // an empty list.
  EXPECT_EQ(derive::comment_lines("a\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(derive::comment_lines(""), std::vector<std::string>{""});
}

TEST(DeriveRpcty, RecordsAreWrittenBackwardsAndReadLastFieldFirst) {
  const Edition e{"zinc", "Murane Halvard", "ZINC", 0};
  const V wire = rpcmarshal::marshal(typ_of<Edition>(), e);
  // The last declared field, order, is written first.
  EXPECT_EQ(rpc::to_string(wire), "{order:I(0);code:S(ZINC);official_title:S(Murane Halvard);title:S(zinc)}");
  EXPECT_EQ(*read<Edition>(wire), e);
  // A record given up to marshalling has its texts moved: the same value.
  const Keys k{"n", {"t", "u"}, "m", {1, {2, 3}}};
  Keys given = k;
  // The moved record is given, and k stays intact for the comparison.
  EXPECT_EQ(rpcmarshal::marshal(typ_of<Keys>(), std::move(given)), rpcmarshal::marshal(typ_of<Keys>(), k));
  EXPECT_EQ(rpcmarshal::marshal(typ_of<Edition>(), Edition(e)), wire);
  // "ORDER" is found despite its case, so the only field missing is title.
  EXPECT_EQ(err(read<Edition>(D({{"ORDER", I(0)}, {"code", S("c")}, {"official_title", S("o")}}))),
            "No value found for key: 'title' when unmarshalling 'edition'");
  // Both order and title are missing; order is reported because the last field is read first.
  EXPECT_EQ(err(read<Edition>(D({{"code", S("c")}, {"official_title", S("o")}}))),
            "No value found for key: 'order' when unmarshalling 'edition'");
  // The bad order stops the read before the missing code, title and official_title are looked for.
  EXPECT_EQ(err(read<Edition>(D({{"order", S("x")}}))), "Expected int, got string 'x'");
}

TEST(DeriveRpcty, DefaultsFillOnlyMissingMembers) {
  struct Case {
    V wire;
    std::string expected;  // "ok" or the error
    // Compared only when the read succeeds, so the error rows leave it as {}.
    Dflt value;
  };
  // The field a has default 5 and o is optional. Leaving both out gives 5 and no value, but a
  // member that is present and wrong is an error, not a reason to use the default. In the last row
  // b is reported before the bad a, since b is declared after it.
  const Case cases[] = {
      {D({{"b", S("s")}}), "ok", {5, "s", std::nullopt}},
      {D({{"b", S("s")}, {"a", I(2)}, {"o", I(3)}}), "ok", {2, "s", 3}},
      {D({{"b", S("s")}, {"a", S("x")}}), "Expected int64, got string 'x'", {}},
      {D({{"b", S("s")}, {"a", V::Bool(true)}}), "Expected int64, got 'B(true)'", {}},
      {D({{"b", S("s")}, {"o", S("x")}}), "Expected int64, got string 'x'", {}},
      // The last field is asked first: its error stops the constructor.
      {D({{"a", S("x")}, {"o", S("y")}}), "Expected int64, got string 'y'", {}},
      {D({{"a", S("x")}}), "No value found for key: 'b' when unmarshalling 'dflt'", {}},
  };
  for (const auto& c : cases) {
    const auto r = read<Dflt>(c.wire);
    EXPECT_EQ(err(r), c.expected) << rpc::to_string(c.wire);
    // Only a successful result has a value to compare.
    if (r) {
      EXPECT_EQ(*r, c.value);
    }
  }
  const auto& a = derive::field_of<Dflt, 0>();
  EXPECT_EQ(a.fdefault, 5);
}

TEST(DeriveRpcty, Variants) {
  const Variant<Colour>* v = variant_of(typ_of<Colour>());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->vname, "colour");
  EXPECT_EQ(v->variants[1]->tdescription(), std::vector<std::string>{"go"});
  for (const char* tag : {"red", "RED", "Red"}) EXPECT_EQ(*read<Colour>(S(tag)), Colour::Red);
  // Colour has no default, so an unknown tag is an error quoting the lower-cased name; Light below
  // has one, and takes the same tag as Off.
  EXPECT_EQ(err(read<Colour>(S("Blue"))), "Unknown tag 'blue'");
  EXPECT_EQ(*read<Light>(S("Blue")), Light::Off);
  EXPECT_EQ(variant_of(typ_of<Light>())->vdefault, Light::Off);
  // Reading ignores case, but writing uses the declared spelling.
  EXPECT_EQ(rpcmarshal::marshal(typ_of<Colour>(), Colour::Green), S("Green"));

  const Variant<Shape>* shape = variant_of(typ_of<Shape>());
  ASSERT_NE(shape, nullptr);
  // as gives a tag only for the right contents type. Pair names two members, so its contents are a
  // std::pair, not the struct Pair.
  const auto* pair = shape->variants[0].as<std::pair<std::int64_t, std::int64_t>>();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->tname, "Pair");
  EXPECT_EQ(pair->tdescription, std::vector<std::string>{"two ints"});
  EXPECT_EQ(pair->tpreview(Shape(Pair{1, 2})), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  // Previewing a variant that holds another case gives no value; this is how a tag is tested for a
  // match.
  EXPECT_EQ(pair->tpreview(Shape(Plain{})), std::nullopt);
  EXPECT_EQ(pair->treview({3, 4}), Shape(Pair{3, 4}));
  // Plain is an empty case, so its contents are Unit.
  const auto* plain = shape->variants[2].as<Unit>();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->tversion, (rpc::Version{2, 0, 0}));
  // Both names two members and Tup holds one pair, yet they print alike, because two members are
  // described as a pair.
  EXPECT_EQ(rpcmarshal::tydecl_of_t(typ_of<Args<0>>()),
            "| Both ((int * string)) (**  *) | Tup ((int * string)) (**  *)");
  // The tag matched, so the error is about its contents and not about an unknown tag.
  EXPECT_EQ(err(read<Shape>(E({S("nm"), I(1)}))), "Expected string, got 'I(1)'");
  EXPECT_EQ(*read<Shape>(E({S("NM"), S("x")})), Shape(std::string("x")));
}

TEST(DeriveRpcty, PairListsByKeyType) {
  // The key type decides the form: string keys give a Dict and int keys a List of pairs, although
  // both print in the same style.
  const auto& named = derive::field_of<Lists, 0>();
  const auto& numbered = derive::field_of<Lists, 1>();
  EXPECT_EQ(named.field.kase(), Case::Dict);
  EXPECT_EQ(rpcmarshal::tydecl_of_t(named.field), "(string * int) list");
  EXPECT_EQ(numbered.field.kase(), Case::List);
  EXPECT_EQ(rpcmarshal::tydecl_of_t(numbered.field), "(int * int) list");
  using T4 = std::tuple<std::int64_t, bool, unsigned char, Unit>;
  // The int64 flag is given at the call because a tuple has no declaration to carry it, and it
  // changes the printed name of the integer.
  EXPECT_EQ(rpcmarshal::tydecl_of_t(typ_of<T4, derive::int64>()),
            "(int64 * bool * char * unit)");
  const Def<std::vector<Edition>> list = derive::alias_def<std::vector<Edition>>("edition_list", {"List of edition records"});
  EXPECT_EQ(list.name, "edition_list");
  EXPECT_EQ(list.ty.kase(), Case::List);
}

// The wire of `x`, followed by a note when that wire does not read back to `x`.
template <class T>
std::string round_trip(const T& x) {
  const V wire = rpcmarshal::marshal(typ_of<T>(), x);
  const auto back = read<T>(wire);
  // A failed read returns the error alone, so the row that compares it shows the reason instead of
  // a wire.
  if (!back) return back.error();
  return rpc::to_string(wire) + (*back == x ? "" : " (reads back different)");
}

// Types that contain themselves, directly or through each other: their
// descriptions marshal, unmarshal, report a missing member at depth, and
// print as finite text.
TEST(DeriveRpcty, RecursiveGroups) {
  using rpcmarshal::tydecl_of_t;
  const Tree tree{"r", {Tree{"a", {Tree{"b", {}}}}, Tree{"c", {}}}};
  // Even holds a list of Odd and each Odd a list of Even, so neither description can be completed
  // without a reference to the other.
  const Even even{{Odd{1, {Even{{Odd{2, {Even{}}}, Odd{}}}}}}};
  const Expr expr = Sum{{Expr(std::int64_t{1}), Expr(Sum{{Expr(std::int64_t{2}), Expr(Sum{})}})}};
  auto node = [](std::string label, rpc::Enum children) { return D({{"label", S(label)}, {"children", E(children)}}); };
  auto even_of = [](rpc::Enum odds) { return D({{"next", E(std::move(odds))}}); };
  auto odd_of = [](std::int64_t n, V even) { return D({{"n", I(n)}, {"next", E({std::move(even)})}}); };
  // A node lacks its label two levels down; an even lacks its member four lists down.
  const V no_label = node("r", {node("a", {D({{"children", E({})}})})});
  const V no_next = even_of({odd_of(1, even_of({odd_of(2, D({}))}))});
  const std::string array = "Failed to unmarshal array: ";
  // 250 levels of nodes with 1000-byte labels, the last one without a label:
  // each level's error adds a bounded prefix of its element, not the whole
  // subtree again.
  constexpr int kLevels = 250;
  const V deep = [&] {
    V v = D({{"children", E({})}});
    // Each turn puts the value so far into the children of a new labelled node, so the node
    // without a label ends up 250 levels down.
    for (int i = 0; i < kLevels; ++i) {
      rpc::Enum children;
      children.push_back(std::move(v));
      rpc::Dict d;
      d.emplace_back("label", S(std::string(1000, 'x')));
      d.emplace_back("children", E(std::move(children)));
      v = D(std::move(d));
    }
    return v;
  }();
  auto levels_and_cause = [&](const std::string& text) {
    // Each list level adds one copy of the array prefix at the front, so counting the copies gives
    // the depth of the error.
    std::size_t at = 0, levels = 0;
    for (; text.compare(at, array.size(), array) == 0; at += array.size()) ++levels;
    // Allows 200 bytes a level, 50,000 for 250 levels. If each level repeated its whole subtree,
    // the labels alone would be 1 + 2 + ... + 250 = 31,375 times 1000 bytes, over 31 million.
    const bool short_levels = text.size() <= levels * 200;
    // The cause lies between the last prefix and the first note. If there is no note, find returns
    // npos and substr stops at the end of the text.
    return std::to_string(levels) + " levels" + (short_levels ? "" : " of " + std::to_string(text.size()) + " bytes") +
           ": " + text.substr(at, text.find(" (when", at) - at);
  };
  // This local type hides the fixture variant of the same name within the test.
  struct Row {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  // In the error rows the prefixes come first, one for each list passed through, then the cause,
  // then the notes from the innermost element outwards. In the printed rows a recursive type
  // inside a list appears by name, which keeps the text finite, while an ordinary record is
  // written out each time it is used.
  const Row rows[] = {
      {"tree", [&] { return round_trip(tree); },
       "{children:[{children:[{children:[];label:S(b)}];label:S(a)};{children:[];label:S(c)}];label:S(r)}"},
      {"tree member missing deep", [&] { return err(read<Tree>(no_label)); },
       array + array + "No value found for key: 'label' when unmarshalling 'tree' (when unmarshalling: {children:[]})" +
           " (when unmarshalling: {label:S(a);children:[{children:[]}]})"},
      {"tree member missing 250 levels down", [&] { return levels_and_cause(err(read<Tree>(deep))); },
       "250 levels: No value found for key: 'label' when unmarshalling 'tree'"},
      {"tree text", [] { return tydecl_of_t(typ_of<Tree>()); }, "{ label: string; children: tree list; }"},
      {"even and odd", [&] { return round_trip(even); },
       "{next:[{next:[{next:[{next:[{next:[]}];n:I(2)};{next:[];n:I(0)}]}];n:I(1)}]}"},
      {"even member missing deep", [&] { return err(read<Even>(no_next)); },
       array + array + array + array + "No value found for key: 'next' when unmarshalling 'even'" +
           " (when unmarshalling: {}) (when unmarshalling: {n:I(2);next:[{}]})" +
           " (when unmarshalling: {next:[{n:I(2);next:[{}]}]})" +
           " (when unmarshalling: {n:I(1);next:[{next:[{n:I(2);next:[{}]}]}]})"},
      {"odd alone", [&] { return round_trip(even.next[0]); },
       "{next:[{next:[{next:[{next:[]}];n:I(2)};{next:[];n:I(0)}]}];n:I(1)}"},
      {"even text", [] { return derive::def_of<Even>().name + " = " + tydecl_of_t(derive::def_of<Even>().ty); },
       "even = { next: odd list; }"},
      {"odd text", [] { return tydecl_of_t(typ_of<Odd>()); }, "{ n: int; next: even list; }"},
      {"variant", [&] { return round_trip(expr); }, "[S(Sum);[[S(Num);I(1)];[S(Sum);[[S(Num);I(2)];[S(Sum);[]]]]]]"},
      {"variant in an option", [&] { return round_trip(std::optional<Expr>(expr)); },
       "[[S(Sum);[[S(Num);I(1)];[S(Sum);[[S(Num);I(2)];[S(Sum);[]]]]]]]"},
      {"variant tag unknown deep", [] { return err(read<Expr>(E({S("Sum"), E({E({S("Sum"), E({S("Neg")})})})}))); },
       array + array + "Unknown tag 'neg' (when unmarshalling: S(Neg)) (when unmarshalling: [S(Sum);[S(Neg)]])"},
      {"variant text", [] { return tydecl_of_t(typ_of<Expr>()); }, "| Num (int) (**  *) | Sum (expr list) (**  *)"},
      {"a user of a recursive type", [&] { return round_trip(Forest{{tree.children[1]}}); },
       "{trees:[{children:[];label:S(c)}]}"},
      {"a user's text", [] { return tydecl_of_t(typ_of<Forest>()); }, "{ trees: tree list; }"},
      {"a type used twice is written out", [] { return tydecl_of_t(typ_of<Twice>()); },
       "{ a: { v: int; }; b: { v: int; } list; }"},
      {"the record behind a reference",
       [] { return structure_of(deferred<Tree>(Case::Struct, "tree", &typ_of<Tree>))->sname; }, "tree"},
  };
  // Each function runs here and not while the table is built, so a mismatch is reported with its
  // row name.
  for (const Row& r : rows) EXPECT_EQ(r.run(), r.want) << r.name;
}

// One record and one variant under both schemes, where the schemes differ.
TEST(DeriveRpcty, TheSameDeclarationUnderBothSchemes) {
  const Rec r{1, "x"};
  // to_rpc writes fields in declaration order and marshal in reverse.
  EXPECT_EQ(rpc::to_string(derive::to_rpc(r)), "{a:I(1);b:S(x)}");
  EXPECT_EQ(rpc::to_string(rpcmarshal::marshal(typ_of<Rec>(), r)), "{b:S(x);a:I(1)}");
  const V twice = D({{"a", I(1)}, {"a", I(2)}});
  // For a repeated key of_rpc keeps the last member and unmarshal the first, so the same wire
  // gives 2 and 1.
  EXPECT_EQ(derive::of_rpc<Rec>(twice).a, 2);
  EXPECT_EQ(read<Rec>(twice)->a, 1);
  // Both schemes match keys without regard to case, so the two spellings read to equal records.
  EXPECT_EQ(derive::of_rpc<Rec>(D({{"a", I(1)}, {"b", S("s")}})), read<Rec>(D({{"A", I(1)}, {"B", S("s")}})));

  const Shape pair = Pair{1, 2};
  // to_rpc spreads the two arguments after the tag, giving three elements, while marshal puts them
  // in one nested Enum, giving two. Neither wire can stand in for the other, as the refused read
  // below shows.
  EXPECT_EQ(derive::to_rpc(pair), E({S("Pair"), I(1), I(2)}));
  EXPECT_EQ(rpcmarshal::marshal(typ_of<Shape>(), pair), E({S("Pair"), E({I(1), I(2)})}));
  EXPECT_EQ(err(read<Shape>(E({S("Pair"), I(1), I(2)}))), "Expecting String or Enum when unmarshalling a variant");
  // Cases without or with one argument agree.
  for (const Shape& x : {Shape(Plain{}), Shape(std::string("s"))}) {
    EXPECT_EQ(derive::to_rpc(x), rpcmarshal::marshal(typ_of<Shape>(), x));
  }

  const Keys k{"n", {}, "m", {1, {2, 3}}};
  // The nested pair also differs: to_rpc keeps [1;[2;3]] while marshal flattens it to [1;2;3].
  EXPECT_EQ(rpc::to_string(derive::to_rpc(k)), "{name:S(n);Tags:[];NAME:S(m);nest:[I(1);[I(2);I(3)]]}");
  EXPECT_EQ(rpc::to_string(rpcmarshal::marshal(typ_of<Keys>(), k)), "{nest:[I(1);I(2);I(3)];NAME:S(m);Tags:[];name:S(n)}");

  const Lists l{{{"k", 1}}, {{1, 2}}, {}};
  // The empty forced list is a Dict under to_rpc and an Enum under marshal, so the flag that
  // forces a Dict acts only on the first scheme; string keys give a Dict in both.
  EXPECT_EQ(rpc::to_string(derive::to_rpc(l)), "{named:{k:I(1)};numbered:[[I(1);I(2)]];forced:{}}");
  EXPECT_EQ(rpc::to_string(rpcmarshal::marshal(typ_of<Lists>(), l)), "{forced:[];numbered:[[I(1);I(2)]];named:{k:I(1)}}");
}

}  // namespace
}  // namespace q4::fixtures
