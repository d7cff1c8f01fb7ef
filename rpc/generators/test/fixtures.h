// Types declared for both schemes, shared by the tests.
#pragma once

#include "rpc/generators/derive_rpc.h"
#include "rpc/generators/derive_rpcty.h"

namespace q4::fixtures {

using derive::tag_t;

// {a: int; b: string option}
struct Rec {
  std::int64_t a = 0;
  std::optional<std::string> b;
  bool operator==(const Rec&) const = default;
};
inline auto derive_decl(tag_t<Rec>) {
  using namespace derive;
  return record<Rec>("rec", field("a", &Rec::a), field("b", &Rec::b));
}
Q4_RPC_CONVERTERS(rec, Rec)

// {x: int; y: int}
struct XY {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const XY&) const = default;
};
inline auto derive_decl(tag_t<XY>) {
  using namespace derive;
  return record<XY>("xy", field("x", &XY::x), field("y", &XY::y));
}

// Two fields sharing one wire key up to case, a renamed key, a nested pair.
struct Keys {
  std::string name;
  std::vector<std::string> tags;
  std::string name2;
  std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>> nest;
  bool operator==(const Keys&) const = default;
};
inline auto derive_decl(tag_t<Keys>) {
  using namespace derive;
  return record<Keys>("keys", field("name", &Keys::name).doc({"the name"}),
                      field("tags", &Keys::tags).key("Tags").version({1, 2, 3}), field("name2", &Keys::name2).key("NAME"),
                      field("nest", &Keys::nest))
      .comment("  Keys of a record.\n  Second line. ");
}

// Pair lists: string keys, int keys, int keys forced to a Dict.
struct Lists {
  std::vector<std::pair<std::string, std::int64_t>> named;
  std::vector<std::pair<std::int64_t, std::int64_t>> numbered;
  std::vector<std::pair<std::int64_t, std::int64_t>> forced;
  bool operator==(const Lists&) const = default;
};
inline auto derive_decl(tag_t<Lists>) {
  using namespace derive;
  return record<Lists>("lists", field("named", &Lists::named), field("numbered", &Lists::numbered),
                       field<dict>("forced", &Lists::forced));
}

// A variant: Pair of int * int | Single of (int * int) | Plain | Renamed of string
struct Pair {
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const Pair&) const = default;
};
struct Plain {
  bool operator==(const Plain&) const = default;
};
using Shape = std::variant<Pair, std::pair<std::int64_t, std::int64_t>, Plain, std::string>;

}  // namespace q4::fixtures

// A std::variant is declared in its alternatives' namespace (argument-dependent lookup
// on tag_t<std::variant<...>> looks there).
namespace q4::fixtures {
inline auto derive_decl(tag_t<Shape>) {
  using namespace derive;
  return variant<Shape>("shape", ctor("Pair", &Pair::a, &Pair::b).doc({"two ints"}), ctor("Single"),
                        ctor("Plain").version({2, 0, 0}), ctor("nm"));
}

// Two arguments, decoded first to last (N = 0) or last first (N = 1).
template <int N>
struct Both {
  std::int64_t first = 0;
  std::string second;
  bool operator==(const Both&) const = default;
};
template <int N>
using Args = std::variant<Both<N>, std::pair<std::int64_t, std::string>>;
inline auto derive_decl(tag_t<Args<0>>) {
  using namespace derive;
  return variant<Args<0>>("args", ctor("Both", &Both<0>::first, &Both<0>::second), ctor("Tup"));
}
inline auto derive_decl(tag_t<Args<1>>) {
  using namespace derive;
  return variant<Args<1>, last_first>("args", ctor("Both", &Both<1>::first, &Both<1>::second), ctor("Tup"));
}
}  // namespace q4::fixtures

namespace q4::fixtures {

// Colours: an enum, with and without a default.
enum class Colour { Red, Green };
inline auto derive_decl(tag_t<Colour>) {
  using namespace derive;
  return variant<Colour>("colour", constant("Red", Colour::Red), constant("Green", Colour::Green).comment("go"));
}
enum class Light { Red, Green, Off };
inline auto derive_decl(tag_t<Light>) {
  using namespace derive;
  return variant<Light, int64>("light", constant("Red", Light::Red), constant("Green", Light::Green),
                               constant("Off", Light::Off))
      .def(Light::Off);
}

// Tag unions: [`All | `Alive] with a default, and [`Foo of int | `Bar | `Baz of (int * string) | level | mode].
enum class Mode { All, Alive };
inline auto derive_decl(tag_t<Mode>) {
  using namespace derive;
  return tag_union<Mode>("mode", constant("All", Mode::All), constant("Alive", Mode::Alive));
}
enum class Level { Low, High, Unknown };
inline auto derive_decl(tag_t<Level>) {
  using namespace derive;
  return tag_union<Level>("level", constant("Low", Level::Low), constant("High", Level::High)).def(Level::Unknown);
}
struct Foo {
  std::int64_t n = 0;
  bool operator==(const Foo&) const = default;
};
using Row = std::variant<Foo, Plain, std::pair<std::int64_t, std::string>, Level, Mode>;
inline auto derive_decl(tag_t<Row>) {
  using namespace derive;
  return tag_union<Row>("row", ctor("Foo", &Foo::n), ctor("Bar"), ctor("Baz"), inherit(), inherit());
}

// A record over every kind of member, for round trips.
struct All {
  Unit u;
  std::int64_t i = 0;
  std::int32_t i32 = 0;
  bool b = false;
  double f = 0;
  std::string s;
  unsigned char c = 0;
  rpc::Value any;
  std::optional<std::vector<Colour>> cs;
  std::tuple<std::int64_t, std::string, bool> t3;
  std::vector<std::pair<Level, std::int64_t>> by_level;
  std::vector<std::pair<Colour, std::int64_t>> by_colour;
  Shape shape;
  Row row;
  bool operator==(const All&) const = default;
};
inline auto derive_decl(tag_t<All>) {
  using namespace derive;
  return record<All>("all", field("u", &All::u), field("i", &All::i), field("i32", &All::i32), field("b", &All::b),
                     field("f", &All::f), field("s", &All::s), field("c", &All::c), field("any", &All::any),
                     field("cs", &All::cs), field("t3", &All::t3), field("by_level", &All::by_level),
                     field("by_colour", &All::by_colour), field("shape", &All::shape), field("row", &All::row));
}

}  // namespace q4::fixtures

namespace q4::fixtures {

// A record as the editions interface declares one.
struct Edition {
  std::string title;
  std::string official_title;
  std::string code;
  std::int64_t order = 0;
  bool operator==(const Edition&) const = default;
};
inline auto derive_decl(tag_t<Edition>) {
  using namespace derive;
  return record<Edition>("edition", field("title", &Edition::title), field("official_title", &Edition::official_title),
                         field("code", &Edition::code), field("order", &Edition::order))
      .doc({"Record representing software edition"});
}
Q4_RPCTY_DESCRIPTIONS(typ_of_edition, edition_def, Edition)

struct One {
  std::int64_t v = 0;
};
inline auto derive_decl(tag_t<One>) { return derive::record<One>("one", derive::field("v", &One::v)); }

// Defaults: `a` and `o` have one, `b` has none.
struct Dflt {
  std::int64_t a = 0;
  std::string b;
  std::optional<std::int64_t> o;
  bool operator==(const Dflt&) const = default;
};
inline auto derive_decl(tag_t<Dflt>) {
  using namespace derive;
  return record<Dflt, int64>("dflt", field("a", &Dflt::a).def(5), field("b", &Dflt::b), field("o", &Dflt::o).def(1));
}

}  // namespace q4::fixtures

// A variant of standard types only: argument-dependent lookup cannot find a
// declaration beside it, so it specialises the trait.
namespace q4::fixtures {
using Origin = std::variant<std::string, std::string>;
}
template <>
struct q4::derive::Decl<q4::fixtures::Origin> {
  static auto declare() {
    return variant<q4::fixtures::Origin, last_first>("origin", ctor("Anonymous"), ctor("Name"));
  }
};

// Recursive groups: a tree of trees, an Even/Odd pair, a variant holding
// itself, a record using the tree, and a type used twice (no recursion).
namespace q4::fixtures {

struct Tree {
  std::string label;
  std::vector<Tree> children;
  bool operator==(const Tree&) const = default;
};
inline auto derive_decl(tag_t<Tree>) {
  using namespace derive;
  return record<Tree>("tree", field("label", &Tree::label), field("children", &Tree::children));
}

struct Odd;
struct Even {
  std::vector<Odd> next;
  bool operator==(const Even&) const = default;
};
struct Odd {
  std::int64_t n = 0;
  std::vector<Even> next;
  bool operator==(const Odd&) const = default;
};
inline auto derive_decl(tag_t<Even>) { return derive::record<Even>("even", derive::field("next", &Even::next)); }
inline auto derive_decl(tag_t<Odd>) {
  return derive::record<Odd>("odd", derive::field("n", &Odd::n), derive::field("next", &Odd::next));
}

struct Sum;
using Expr = std::variant<std::int64_t, Sum>;
struct Sum {
  std::vector<Expr> terms;
  bool operator==(const Sum&) const = default;
};
inline auto derive_decl(tag_t<Expr>) {
  using namespace derive;
  return variant<Expr>("expr", ctor("Num"), ctor("Sum", &Sum::terms));
}

struct Forest {
  std::vector<Tree> trees;
  bool operator==(const Forest&) const = default;
};
inline auto derive_decl(tag_t<Forest>) {
  return derive::record<Forest>("forest", derive::field("trees", &Forest::trees));
}

struct Twice {
  One a;
  std::vector<One> b;
};
inline auto derive_decl(tag_t<Twice>) {
  return derive::record<Twice>("twice", derive::field("a", &Twice::a), derive::field("b", &Twice::b));
}

}  // namespace q4::fixtures
