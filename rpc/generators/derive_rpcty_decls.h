// The "rpcty" descriptions of records and variants. Included by
// derive_rpcty.h only.
#pragma once

#include <array>

#include "base/strings.h"

namespace q4::derive {
namespace detail {

// ---- records

template <class R, unsigned F, class Fd>
auto describe_field(const Fd& f, bool single) {
  using M = typename Fd::member_type;
  // The three accessors are kept in a description that outlives this call, so they capture the
  // member pointer by value and not the reference f.
  auto p = f.ptr;
  rpc::types::Field<R, M> out{f.wire,
                              f.description,
                              f.version_,
                              describe<M, F | Fd::flags>(),
                              f.default_,
                              [p](const R& r) { return r.*p; },
                              nullptr,
                              [p](R&& r) { return std::move(r.*p); }};
  // A record with one field has no other member to keep, so its setter starts from R{} and ignores
  // the record passed in. With more fields the setter copies the record and replaces one member,
  // leaving the caller's record unchanged.
  if (single) {
    out.fset = [p](M v, const R&) {
      R r{};
      r.*p = std::move(v);
      return r;
    };
  } else {
    out.fset = [p](M v, const R& r) {
      R x = r;
      x.*p = std::move(v);
      return x;
    };
  }
  return out;
}

// Built on first use, once per R, and returned by reference, so field_of can hand out references
// into the tuple. The tuple keeps declaration order.
template <class R>
const auto& fields_of() {
  static const auto fields = [] {
    const auto& d = decl_of<R>();
    constexpr bool single = std::tuple_size_v<std::remove_cvref_t<decltype(d.fields)>> == 1;
    return std::apply([&](const auto&... f) { return std::make_tuple(describe_field<R, decl_t<R>::flags>(f, single)...); },
                      d.fields);
  }();
  return fields;
}

// One field read by the getter. A missing member of a field with a default
// gives the default; an error of a present member is kept.
template <class R, class M>
struct FieldReader {
  using member = M;
  rpc::types::Field<R, M> f;
  std::optional<rpc::types::Typ<std::optional<M>>> maybe;  // set for a non-optional field with a default

  explicit FieldReader(rpc::types::Field<R, M> fd) : f(std::move(fd)) {
    // Wrapping the type in an option lets read tell a missing member from a bad one. When M is
    // itself optional, the plain field type is used even if there is a default.
    if (!is_optional<M>::value && f.fdefault) maybe = rpc::types::option(f.field);
  }
  // For a field with default 5, a missing member gives 5, a member 2 gives 2, and a member that
  // does not decode gives its error, not 5.
  Result<M> read(const rpc::types::FieldGetter& g) const {
    if (!maybe) return g.field_get(f.fname, f.field);
    auto r = g.field_get(f.fname, *maybe);
    if (!r) return error(std::move(r.error()));
    if (!*r) return *f.fdefault;
    return std::move(**r);
  }
};

template <class R>
rpc::types::Typ<R> describe_record() {
  const auto& d = decl_of<R>();
  const auto& fields = fields_of<R>();
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  rpc::types::Structure<R> s;
  s.sname = d.name;
  s.version = d.version_;
  std::apply([&](const auto&... f) { (s.fields.push_back(f), ...); }, fields);
  // The readers are built here and copied into the constructor, so the option types are not
  // rebuilt for each record read.
  auto readers = std::apply([](const auto&... f) { return std::make_tuple(FieldReader(f)...); }, fields);
  // The constructor keeps a pointer to the declaration, so the object decl_of refers to must
  // outlive the description.
  s.constructor = [readers, d = &d](const rpc::types::FieldGetter& g) -> Result<R> {
    auto vals = std::apply(
        [](const auto&... r) { return std::tuple<std::optional<typename std::remove_cvref_t<decltype(r)>::member>...>{}; },
        readers);
    std::optional<std::string> failed;
    // Goes from the last field to the first and skips the rest after an error, so the failure
    // reported is that of the last declared field that has one.
    for_index<N>(true, [&](auto i) {
      if (failed) return;
      auto v = std::get<i>(readers).read(g);
      if (v) std::get<i>(vals) = std::move(*v);
      else failed = std::move(v.error());
    });
    if (failed) return error(std::move(*failed));
    R r{};
    // Each slot is filled here, because an error has already returned above. Members that are not
    // declared as fields keep their value from R{}.
    for_index<N>(false, [&](auto i) { r.*(std::get<i>(d->fields).ptr) = std::move(*std::get<i>(vals)); });
    return r;
  };
  return rpc::types::structure(std::move(s));
}

// ---- variants

template <class Alt, class... Ms>
struct contents_of {
  // This primary template is picked for three or more members; the specializations below give Unit
  // or the whole alternative for none, the member's own type for one, and a pair for two.
  static_assert(sizeof...(Ms) <= 4, "Tuples with arity > 4 are not supported");
  using type = std::tuple<Ms...>;
};
template <class Alt>
struct contents_of<Alt> {
  using type = std::conditional_t<is_empty_case<Alt>, Unit, Alt>;
};
template <class Alt, class M>
struct contents_of<Alt, M> {
  using type = M;
};
template <class Alt, class A, class B>
struct contents_of<Alt, A, B> {
  using type = std::pair<A, B>;
};

// Applies to a case that names no members, where the whole alternative is the contents. Non-class
// types and empty cases pass; a plain struct without a declaration is refused. It returns true so
// that a static_assert can call it and so force the check.
template <class Alt>
constexpr bool check_whole_contents() {
  if constexpr (!is_empty_case<Alt> && std::is_class_v<Alt>) {
    static_assert(is_optional<Alt>::value || is_vector<Alt>::value || is_pair<Alt>::value || is_tuple<Alt>::value ||
                      Declared<Alt> || is_basic<Alt>,
                  "rpcty: record variants are not supported");
  }
  return true;
}

// Describes alternative K as a tag with two inverse functions: preview takes the contents out of a
// variant, and review builds the variant from contents. With two members holding 1 and 2, preview
// gives the pair (1, 2) and review puts them back in the same members.
template <class V, std::size_t K, class C, class... Ms>
auto describe_ctor(const CtorDecl<C, Ms...>& c) {
  using Alt = std::variant_alternative_t<K, V>;
  using Contents = typename contents_of<Alt, Ms...>::type;
  constexpr unsigned F = decl_t<V>::flags;
  if constexpr (sizeof...(Ms) == 0) static_assert(check_whole_contents<Alt>());
  auto args = c.args;
  std::function<std::optional<Contents>(const V&)> preview = [args](const V& v) -> std::optional<Contents> {
    (void)args;  // unused by cases without arguments
    // The test is on the index, not the type, so two alternatives of the same type stay apart.
    if (v.index() != K) return std::nullopt;
    const Alt& a = std::get<K>(v);
    if constexpr (sizeof...(Ms) == 0) {
      if constexpr (is_empty_case<Alt>) return Unit{};
      else return a;
    } else if constexpr (sizeof...(Ms) == 1) {
      return a.*std::get<0>(args);
    } else {
      return std::apply([&](auto... m) { return Contents(a.*m...); }, args);
    }
  };
  std::function<V(Contents)> review = [args](Contents x) {
    (void)args;
    if constexpr (sizeof...(Ms) == 0) {
      // Construction by index is needed for the same reason: with equal alternative types, a
      // converting constructor could not choose between them.
      if constexpr (is_empty_case<Alt>) return V(std::in_place_index<K>);
      else return V(std::in_place_index<K>, std::move(x));
    } else {
      // Members of the alternative that the case does not name keep their value from Alt{}.
      Alt a{};
      if constexpr (sizeof...(Ms) == 1) {
        a.*std::get<0>(args) = std::move(x);
      } else {
        for_index<sizeof...(Ms)>(false, [&](auto i) { a.*std::get<i>(args) = std::move(std::get<i>(x)); });
      }
      return V(std::in_place_index<K>, std::move(a));
    }
  };
  return rpc::types::Tag<V, Contents>{c.name, c.description, c.version_, describe<Contents, F>(), preview, review};
}

// A constant case is recognised by comparing values, so K plays no part and V needs an equality
// operator. Its contents are Unit.
template <class V, std::size_t K, class E>
auto describe_ctor(const ConstantDecl<E>& c) {
  const E value = c.value;
  return rpc::types::Tag<V, Unit>{c.name, c.description, c.version_, rpc::types::unit(),
                                  [value](const V& v) { return v == value ? std::optional<Unit>(Unit{}) : std::nullopt; },
                                  [value](Unit) { return value; }};
}

template <class V>
rpc::types::Typ<V> describe_variant() {
  using D = decl_t<V>;
  const D& d = decl_of<V>();
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(d.cases)>>;
  // K is both the position of the case in the declaration and the index of the alternative, so
  // constructor cases must be declared in the order of the variant's alternatives. Swapping two
  // cases of equal type would compile and exchange their tags.
  auto tags = [&]<std::size_t... K>(std::index_sequence<K...>) {
    return std::make_tuple(describe_ctor<V, K>(std::get<K>(d.cases))...);
  }(std::make_index_sequence<N>{});
  rpc::types::Variant<V> out;
  out.vname = d.name;
  std::apply([&](const auto&... t) { (out.variants.push_back(t), ...); }, tags);
  out.vdefault = d.default_;
  out.vversion = d.version_;
  // Names are lower-cased once here and the incoming tag at each call, so "RED" and "Red" find the
  // same case.
  auto names = std::apply([](const auto&... t) { return std::array<std::string, N>{lowercase_ascii(t.tname)...}; }, tags);
  out.vconstructor = [tags, names, dflt = d.default_](const std::string& s,
                                                      const rpc::types::TagGetter& g) -> Result<V> {
    const std::string tag = lowercase_ascii(s);
    std::optional<Result<V>> out;
    for_index<N>(false, [&](auto k) {
      // The first declared case with a matching name wins; later ones are skipped.
      if (out || names[k] != tag) return;
      const auto& t = std::get<k>(tags);
      // The contents are decoded only for the matched case, and with that case's type.
      auto c = g.tget(t.tcontents);
      if (!c) out = Result<V>(error(std::move(c.error())));
      else out = Result<V>(t.treview(std::move(*c)));
    });
    // A matched case returns its result even when its contents failed. The default is for unknown
    // tags only, and without one the error quotes the lower-cased tag.
    if (out) return std::move(*out);
    if (dflt) return *dflt;
    return error("Unknown tag '" + tag + "'");
  };
  return rpc::types::variant(std::move(out));
}

// Passes typ_of as a function pointer instead of calling it. A type that contains itself would
// otherwise enter the initialization of its own static description again, which is undefined
// behaviour.
template <Declared T>
rpc::types::Typ<T> deferred_typ_of() {
  using D = decl_t<T>;
  const auto c = is_record_decl<D>::value ? rpc::types::Case::Struct : rpc::types::Case::Variant;
  return rpc::types::deferred<T>(c, decl_of<T>().name, &typ_of<T, none>);
}

}  // namespace detail

template <class T, unsigned F>
const rpc::types::Typ<T>& typ_of() {
  // One static per pair of T and F, built on first use. A declared type takes its flags from its
  // declaration, so F changes the result only for undeclared types.
  static const rpc::types::Typ<T> t = [] {
    if constexpr (Declared<T>) {
      using D = decl_t<T>;
      static_assert(detail::is_decl<D>, "Unhandled");
      // Reached only when the assertion above fails; returning some description here keeps the
      // later branches from adding errors about D.
      if constexpr (!detail::is_decl<D>) {
        return detail::describe<Unit, F>();
      } else if constexpr (detail::is_record_decl<D>::value) {
        return detail::describe_record<T>();
      } else {
        // Tag unions are handled by to_rpc and of_rpc but have no typed description.
        static_assert(!D::tag_union, "Ptyp_variant not handled");
        return detail::describe_variant<T>();
      }
    } else {
      return detail::describe<T, F>();
    }
  }();
  return t;
}

template <Declared T>
const rpc::types::Def<T>& def_of() {
  static const rpc::types::Def<T> d{decl_of<T>().name, decl_of<T>().description, typ_of<T>()};
  return d;
}

// For types without a declaration of their own, such as a vector of records. The name, description
// and flags come from the caller, and each call returns a new Def.
template <class T, unsigned F = none>
rpc::types::Def<T> alias_def(std::string name, std::vector<std::string> description) {
  return rpc::types::Def<T>{std::move(name), std::move(description), typ_of<T, F>()};
}

// The description of the I-th declared field of record R.
template <Declared R, std::size_t I>
const auto& field_of() {
  return std::get<I>(detail::fields_of<R>());
}

}  // namespace q4::derive

// The typed description and the named description of T, under the given names
// (for a type `edition`: typ_of_edition and edition_def; for `t`: typ_of and t_def).
#define Q4_RPCTY_DESCRIPTIONS(typ_name, def_name, T)                                                     \
  inline const ::q4::rpc::types::Typ<T>& typ_name() { return ::q4::derive::typ_of<T>(); }               \
  inline const ::q4::rpc::types::Def<T>& def_name() { return ::q4::derive::def_of<T>(); }
