// Declaring a type once for both derived wire schemes.
//
// A type is a plain struct, an enum or a std::variant, plus ONE declaration:
// a function `derive_decl(q4::derive::tag_t<T>)` placed beside the type (in
// its namespace, found by argument-dependent lookup) that lists the members,
// their wire names and attributes. From it
//   - derive_rpc.h makes the converters `to_rpc<T>` / `of_rpc<T>` (values as
//     the shared value form; decoders raise q4::Failure), and
//   - derive_rpcty.h makes the typed descriptions `typ_of<T>()`, the named
//     description `def_of<T>()` and the field descriptions `field_of<T, I>()`
//     that the typed marshaller (rpcmarshal.h) interprets.
//
//   struct Message { std::string payload; Kind kind; };
//   inline auto derive_decl(derive::tag_t<Message>) {
//     using namespace derive;
//     return record<Message, last_first | int64>("t",
//         field("payload", &Message::payload).doc({"opaque to the switch"}),
//         field("kind", &Message::kind));
//   }
//   Q4_RPC_CONVERTERS(t, Message)   // rpc_of_t(const Message&), t_of_rpc(const rpc::Value&)
//
// Declarations:
//   record<R, Flags>(name, field(...)...)      R a struct, default-constructible;
//                                              fields in declaration order
//   variant<V, Flags>(name, ctor(...)...)      V a std::variant; the k-th ctor is
//                                              alternative k (equal types allowed)
//   variant<E, Flags>(name, constant(...)...)  E an enum; cases without arguments
//   tag_union<V, Flags>(name, rows...)         structural tag union ("rpc" only):
//                                              rows are ctor(...) with at most one
//                                              argument, constant(...) for an enum,
//                                              or inherit() for an alternative that
//                                              is itself a declared tag union
// Cases:
//   ctor("Name")                 alternative C: no argument when C is an empty
//                                class, else C itself is the one argument
//   ctor("Name", &C::a, &C::b)   the listed members of C are the arguments, in
//                                that order (a multi-argument constructor)
//   constant("Name", E::x)       an enum value
// Attributes, chained on the builders:
//   field: .key("Tags")          wire key (default: the field's name)
//          .def(value)           value used when the member is MISSING; a present
//                                but malformed member stays an error ("rpcty"
//                                only; the "rpc" record decoder has no defaults)
//          .doc({lines}) / .comment("text")  description lines; a comment is
//                                split at line feeds, each line trimmed
//          .version({1, 0, 0})
//   ctor/constant: .doc / .comment / .version
//   record/variant: .doc / .comment / .version; variant and tag union: .def(v)
//          (variant: "rpcty" vdefault; tag union: "rpc" value for unknown tags)
// Flags (compile-time, on a declaration or on one field: field<dict>(...)):
//   last_first  decode the arguments of a multi-argument constructor and the
//               elements of tuples and pairs last to first (so with two bad
//               elements the last one is reported); default is first to last
//   int64       std::int64_t is the 64-bit basic type (messages name "int64",
//               descriptions say Int64); default is the native "int"
//   dict        (field) write this list of pairs as a Dict whatever its key type
// A std::variant whose alternatives are all standard types is declared by
// specialising q4::derive::Decl<V> instead (see below).
// A declaration's flags reach the type expressions inside it but never into
// another declared type, which follows its own. Aliases (`using id =
// std::pair<...>`) are transparent: give their flags at the call,
// `to_rpc<id, last_first>(x)`, or through Q4_RPC_CONVERTERS_WITH.
//
// Type expressions: q4::Unit (unit), std::int64_t (int or int64), std::int32_t
// (int32), bool, double (float), std::string, unsigned char (char),
// rpc::Value (Rpc.t, "rpc" only), std::optional, std::vector (list;
// a vector of pairs is a list of pairs), std::pair, std::tuple, and declared
// types. Anything else is refused at compile time by a static_assert.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rpc/src/lib/rpc.h"

namespace q4::derive {

enum Flag : unsigned { none = 0, last_first = 1u, int64 = 2u, dict = 4u };

// The key of the declaration of T for argument-dependent lookup.
template <class T>
struct tag_t {};

// Description lines of a documentation comment: split at every line feed,
// each line trimmed of blanks (space, tab, line feed, form feed, carriage return).
inline std::vector<std::string> comment_lines(std::string_view text) {
  std::vector<std::string> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Documentation and version, shared by every builder.
template <class Self>
struct Documented {
  std::vector<std::string> description;
  std::optional<rpc::Version> version_;

  Self doc(std::vector<std::string> lines) && {
    description = std::move(lines);
    return std::move(static_cast<Self&>(*this));
  }
  Self comment(std::string_view text) && {
    description = comment_lines(text);
    return std::move(static_cast<Self&>(*this));
  }
  Self version(rpc::Version v) && {
    version_ = v;
    return std::move(static_cast<Self&>(*this));
  }
};

template <class R, class M, unsigned F>
struct FieldDecl : Documented<FieldDecl<R, M, F>> {
  using record_type = R;
  using member_type = M;
  static constexpr unsigned flags = F;

  std::string name;  // as declared; names the field in messages
  M R::*ptr;
  std::string wire;  // the member key
  std::optional<M> default_;

  FieldDecl(std::string n, M R::*p) : name(n), ptr(p), wire(std::move(n)) {}
  FieldDecl key(std::string k) && {
    wire = std::move(k);
    return std::move(*this);
  }
  FieldDecl def(M v) && {
    default_ = std::move(v);
    return std::move(*this);
  }
};

template <unsigned F = none, class R, class M>
FieldDecl<R, M, F> field(std::string name, M R::*ptr) {
  return FieldDecl<R, M, F>(std::move(name), ptr);
}

// A constructor whose arguments are the members Ms of its alternative C
// (C = void: arguments not listed, see `ctor`).
template <class C, class... Ms>
struct CtorDecl : Documented<CtorDecl<C, Ms...>> {
  std::string name;
  std::tuple<Ms C::*...> args;
  CtorDecl(std::string n, Ms C::*... a) : name(std::move(n)), args(a...) {}
};

template <class E>
struct ConstantDecl : Documented<ConstantDecl<E>> {
  std::string name;
  E value;
  ConstantDecl(std::string n, E v) : name(std::move(n)), value(v) {}
};

struct InheritDecl {};

inline CtorDecl<void> ctor(std::string name) { return CtorDecl<void>(std::move(name)); }
template <class C, class M, class... Ms>
CtorDecl<C, M, Ms...> ctor(std::string name, M C::*a, Ms C::*... as) {
  return CtorDecl<C, M, Ms...>(std::move(name), a, as...);
}
template <class E>
ConstantDecl<E> constant(std::string name, E value) {
  static_assert(std::is_enum_v<E>, "constant(): the value must be an enumerator");
  return ConstantDecl<E>(std::move(name), value);
}
inline InheritDecl inherit() { return {}; }

template <class R, unsigned F, class... Fs>
struct RecordDecl : Documented<RecordDecl<R, F, Fs...>> {
  using type = R;
  static constexpr unsigned flags = F;
  static constexpr bool tag_union = false;
  std::string name;
  std::tuple<Fs...> fields;
  RecordDecl(std::string n, Fs... fs) : name(std::move(n)), fields(std::move(fs)...) {}
};

template <class V, unsigned F, bool Union, class... Cs>
struct VariantDecl : Documented<VariantDecl<V, F, Union, Cs...>> {
  using type = V;
  static constexpr unsigned flags = F;
  static constexpr bool tag_union = Union;
  std::string name;
  std::tuple<Cs...> cases;
  std::optional<V> default_;
  VariantDecl(std::string n, Cs... cs) : name(std::move(n)), cases(std::move(cs)...) {}
  VariantDecl def(V v) && {
    default_ = std::move(v);
    return std::move(*this);
  }
};

namespace detail {

// Calls f(integral_constant<I>) for I = 0..N-1, or N-1..0 when `backwards`.
template <std::size_t N, class Fn>
void for_index(bool backwards, Fn&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    if (backwards) {
      (f(std::integral_constant<std::size_t, N - 1 - I>{}), ...);
    } else {
      (f(std::integral_constant<std::size_t, I>{}), ...);
    }
  }(std::make_index_sequence<N>{});
}
template <class T> struct is_variant : std::false_type {};
template <class... Ts> struct is_variant<std::variant<Ts...>> : std::true_type {};
template <class T> struct is_ctor : std::false_type {};
template <class C, class... Ms> struct is_ctor<CtorDecl<C, Ms...>> : std::true_type {};
template <class Case, class Alt> struct fits : std::true_type {};
template <class C, class M, class... Ms, class Alt>
struct fits<CtorDecl<C, M, Ms...>, Alt> : std::is_same<C, Alt> {};
template <class T> struct is_record_decl : std::false_type {};
template <class R, unsigned F, class... Fs> struct is_record_decl<RecordDecl<R, F, Fs...>> : std::true_type {};
template <class T> struct is_variant_decl : std::false_type {};
template <class V, unsigned F, bool U, class... Cs> struct is_variant_decl<VariantDecl<V, F, U, Cs...>> : std::true_type {};

template <class V, bool Union, class... Cs>
constexpr bool check_cases() {
  if constexpr (std::is_enum_v<V>) {
    static_assert((std::is_same_v<Cs, ConstantDecl<V>> && ...), "the cases of an enum are constant(name, value)");
  } else {
    static_assert(is_variant<V>::value, "variant<V>: V must be a std::variant or an enum");
    static_assert(sizeof...(Cs) == std::variant_size_v<V>, "variant<V>: one case per alternative, in order");
    static_assert(((is_ctor<Cs>::value || (Union && std::is_same_v<Cs, InheritDecl>)) && ...),
                  "the cases of a std::variant are ctor(...), and inherit() in a tag union");
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      static_assert((fits<Cs, std::variant_alternative_t<K, V>>::value && ...),
                    "ctor(name, &C::m...): C must be the alternative of that case");
    }(std::index_sequence_for<Cs...>{});
  }
  return true;
}
}  // namespace detail

template <class R, unsigned F = none, class... Fs>
RecordDecl<R, F, Fs...> record(std::string name, Fs... fields) {
  static_assert(std::is_class_v<R> && std::is_default_constructible_v<R>, "record<R>: R must be a default-constructible struct");
  static_assert((std::is_same_v<typename Fs::record_type, R> && ...), "record<R>: every field must be a member of R");
  return RecordDecl<R, F, Fs...>(std::move(name), std::move(fields)...);
}

template <class V, unsigned F = none, class... Cs>
VariantDecl<V, F, false, Cs...> variant(std::string name, Cs... cases) {
  static_assert(detail::check_cases<V, false, Cs...>());
  return VariantDecl<V, F, false, Cs...>(std::move(name), std::move(cases)...);
}

template <class V, unsigned F = none, class... Cs>
VariantDecl<V, F, true, Cs...> tag_union(std::string name, Cs... rows) {
  static_assert(detail::check_cases<V, true, Cs...>());
  return VariantDecl<V, F, true, Cs...>(std::move(name), std::move(rows)...);
}

// The declaration of a type that argument-dependent lookup cannot reach (a
// std::variant of standard types only): specialise with
//   template <> struct q4::derive::Decl<T> { static auto declare() { ... } };
template <class T>
struct Decl;

namespace detail {
template <class T>
concept by_adl = requires { derive_decl(tag_t<T>{}); };
template <class T>
concept by_trait = requires { Decl<T>::declare(); };
template <class T>
auto declare() {
  if constexpr (by_adl<T>) return derive_decl(tag_t<T>{});
  else return Decl<T>::declare();
}
}  // namespace detail

// T has a declaration.
template <class T>
concept Declared = detail::by_adl<T> || detail::by_trait<T>;

template <Declared T>
using decl_t = std::remove_cvref_t<decltype(detail::declare<T>())>;

namespace detail {
template <class D>
constexpr bool is_decl = is_record_decl<D>::value || is_variant_decl<D>::value;
}  // namespace detail

// The declaration of T, built once on first use.
template <Declared T>
const decl_t<T>& decl_of() {
  using D = decl_t<T>;
  static_assert(detail::is_decl<D>, "Unhandled");
  if constexpr (detail::is_decl<D>) {
    static_assert(std::is_same_v<typename D::type, T>, "the declaration of T must declare T itself");
  }
  static const D d = detail::declare<T>();
  return d;
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... Ts> struct is_tuple<std::tuple<Ts...>> : std::true_type {};
template <class T> struct is_pair_list : std::false_type {};
template <class A, class B> struct is_pair_list<std::vector<std::pair<A, B>>> : std::true_type {};

template <class T>
constexpr bool is_basic = std::is_same_v<T, Unit> || std::is_same_v<T, std::int64_t> ||
                          std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool> ||
                          std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
                          std::is_same_v<T, unsigned char>;

template <class T> struct is_function_like : std::is_function<std::remove_pointer_t<T>> {};
template <class S> struct is_function_like<std::function<S>> : std::true_type {};

// Compile-time refusals common to both schemes, with the generators' texts.
template <class T>
constexpr bool refuse_unsupported() {
  static_assert(!std::is_void_v<T> && !std::is_same_v<T, std::any>, "Ptyp_any not handled");
  static_assert(!is_function_like<T>::value && !std::is_member_function_pointer_v<T>, "Ptyp_arrow not handled");
  if constexpr (std::is_class_v<T>) static_assert(!std::is_polymorphic_v<T>, "Ptyp_object not handled");
  return true;
}

template <class T>
constexpr bool is_empty_case = std::is_same_v<T, Unit> || (std::is_class_v<T> && std::is_empty_v<T>);

}  // namespace detail
}  // namespace q4::derive

// The named converter pair `rpc_of_<n>` / `<n>_of_rpc` of type T.
#define Q4_RPC_CONVERTERS_WITH(n, T, flags)                                                                  \
  inline ::q4::rpc::Value rpc_of_##n(const T& x) { return ::q4::derive::to_rpc<T, flags>(x); }              \
  inline T n##_of_rpc(const ::q4::rpc::Value& v) { return ::q4::derive::of_rpc<T, flags>(v); }
#define Q4_RPC_CONVERTERS(n, T) Q4_RPC_CONVERTERS_WITH(n, T, ::q4::derive::none)
// The same pair defined out of line, in the one source file that defines what
// a header declares (the header's users then need no derivation).
#define Q4_RPC_CONVERTERS_DEFINE_WITH(n, T, flags)                                                           \
  ::q4::rpc::Value rpc_of_##n(const T& x) { return ::q4::derive::to_rpc<T, flags>(x); }                     \
  T n##_of_rpc(const ::q4::rpc::Value& v) { return ::q4::derive::of_rpc<T, flags>(v); }
