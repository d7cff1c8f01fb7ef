// The "rpcty" typed descriptions of declared types (see derive.h for
// declaring one), interpreted by the typed marshaller (rpcmarshal.h).
//
//   typ_of<T>()       the description of T, built once on first use; for an
//                     undeclared type expression, typ_of<T, flags>()
//   def_of<T>()       the named description {type name, type doc, typ_of<T>()}
//   field_of<R, I>()  the description of the I-th declared field of record R
//   alias_def<T>(name, lines)  a named description of a type expression
//
// Type expressions: unit, the basic types (std::int64_t is Int, or Int64 with
// the `int64` flag), option, list (a list of pairs keyed by std::string is a
// Dict with String keys, any other list of pairs a List of Tuple), std::pair
// (Tuple), std::tuple of three or four (Tuple3, Tuple4) and declared types.
// Records: fields in declaration order; the constructor asks the fields from
// the last declared to the first and stops at the first error; a field with a
// default that is missing gets the default, while a present malformed member
// stays an error (an optional field that is missing is absent, as without a
// default). A single-field record's fset builds a new record from the value.
// Variants: case contents are Unit, the one argument, or a Tuple/Tuple3/Tuple4
// of the arguments; the constructor compares the lower-cased tag with the
// lower-cased case names, gives the variant's default for an unknown tag when
// it has one, and otherwise the error "Unknown tag '%s'" (the lower-cased tag).
// Recursive and mutually recursive types: where a declared type that contains
// itself is used (in its own fields or cases, or in any other type), the
// description refers to typ_of of that type, looked up when a value is
// marshalled or unmarshalled, and its type text is the type's name (a tree of
// trees prints as "{ label: string; children: tree list; }").
// Tag unions and tuples of five or more have no description; asking for one
// stops the build with a static_assert.
#pragma once

#include "rpc/generators/derive.h"
#include "rpc/src/lib/types.h"

namespace q4::derive {

template <class T, unsigned F = none>
const rpc::types::Typ<T>& typ_of();

namespace detail {

template <class>
constexpr bool never = false;

template <class A, class B, class C>
auto tuple3or4(rpc::types::Typ<A> a, rpc::types::Typ<B> b, rpc::types::Typ<C> c) {
  return rpc::types::tuple3(std::move(a), std::move(b), std::move(c));
}
template <class A, class B, class C, class D>
auto tuple3or4(rpc::types::Typ<A> a, rpc::types::Typ<B> b, rpc::types::Typ<C> c, rpc::types::Typ<D> d) {
  return rpc::types::tuple4(std::move(a), std::move(b), std::move(c), std::move(d));
}

template <Declared T>
constexpr bool recursive();
template <Declared T>
rpc::types::Typ<T> deferred_typ_of();

template <class T, unsigned F>
rpc::types::Typ<T> describe() {
  using namespace rpc::types;
  static_assert(refuse_unsupported<T>());
  if constexpr (std::is_same_v<T, Unit>) return unit();
  else if constexpr (std::is_same_v<T, std::int64_t>) return (F & int64) ? basic<BasicType::Int64>() : basic<BasicType::Int>();
  else if constexpr (std::is_same_v<T, std::int32_t>) return basic<BasicType::Int32>();
  else if constexpr (std::is_same_v<T, bool>) return basic<BasicType::Bool>();
  else if constexpr (std::is_same_v<T, double>) return basic<BasicType::Float>();
  else if constexpr (std::is_same_v<T, std::string>) return basic<BasicType::String>();
  else if constexpr (std::is_same_v<T, unsigned char>) return basic<BasicType::Char>();
  else if constexpr (is_optional<T>::value) return option(describe<typename T::value_type, F>());
  else if constexpr (is_vector<T>::value) {
    if constexpr (is_pair_list<T>::value) {
      if constexpr (std::is_same_v<typename T::value_type::first_type, std::string>) {
        return rpc::types::dict<BasicType::String>(describe<typename T::value_type::second_type, F>());
      } else {
        return list(describe<typename T::value_type, F>());
      }
    } else {
      return list(describe<typename T::value_type, F>());
    }
  } else if constexpr (is_pair<T>::value) {
    return tuple(describe<typename T::first_type, F>(), describe<typename T::second_type, F>());
  } else if constexpr (is_tuple<T>::value) {
    static_assert(std::tuple_size_v<T> <= 4, "Tuples with arity > 4 are not supported");
    static_assert(std::tuple_size_v<T> >= 3, "a tuple of two is described as a std::pair");
    if constexpr (std::tuple_size_v<T> == 3 || std::tuple_size_v<T> == 4) {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return tuple3or4(describe<std::tuple_element_t<I, T>, F>()...);
      }(std::make_index_sequence<std::tuple_size_v<T>>{});
    }
  } else if constexpr (Declared<T>) {
    static_assert(!decl_t<T>::tag_union, "Ptyp_variant not handled");
    if constexpr (recursive<T>()) return deferred_typ_of<T>();
    else return typ_of<T>();
  } else {
    static_assert(never<T>, "no description for this type: declare it with derive_decl");
  }
}

// ---- recursion: a description is built once, on first use, from the
// descriptions of its parts. A reference to a declared type that contains
// itself is a deferred description, looked up when it is used, so that the
// descriptions of a recursive group never wait on each other while built.

template <class... Seen>
struct seen {};

template <class Target, class X, class... Seen>
constexpr bool reaches();

template <class Target, class Alt, class Case, class... Seen>
constexpr bool case_reaches() {
  if constexpr (is_ctor<Case>::value) {
    return []<class C, class... Ms>(CtorDecl<C, Ms...>*) {
      if constexpr (sizeof...(Ms) == 0) return reaches<Target, Alt, Seen...>();
      else return (reaches<Target, Ms, Seen...>() || ...);
    }(static_cast<Case*>(nullptr));
  } else {
    return false;
  }
}

template <class Target, class X, class R, unsigned F, class... Fs, class... Seen>
constexpr bool decl_reaches(RecordDecl<R, F, Fs...>*, seen<Seen...>) {
  return (reaches<Target, typename Fs::member_type, X, Seen...>() || ...);
}

template <class Target, class X, class V, unsigned F, bool U, class... Cs, class... Seen>
constexpr bool decl_reaches(VariantDecl<V, F, U, Cs...>*, seen<Seen...>) {
  if constexpr (std::is_enum_v<V>) {
    return false;
  } else {
    return []<std::size_t... K>(std::index_sequence<K...>) {
      return (case_reaches<Target, std::variant_alternative_t<K, V>, Cs, X, Seen...>() || ...);
    }(std::index_sequence_for<Cs...>{});
  }
}

template <class Target, class X>
constexpr bool decl_reaches(...) {
  return false;
}

// True when X is Target or is made of it; the declared types in Seen were
// passed on the way, so a cycle that avoids Target ends the search.
template <class Target, class X, class... Seen>
constexpr bool reaches() {
  if constexpr (std::is_same_v<X, Target>) {
    return true;
  } else if constexpr ((std::is_same_v<X, Seen> || ...)) {
    return false;
  } else if constexpr (is_optional<X>::value || is_vector<X>::value) {
    return reaches<Target, typename X::value_type, Seen...>();
  } else if constexpr (is_pair<X>::value) {
    return reaches<Target, typename X::first_type, Seen...>() || reaches<Target, typename X::second_type, Seen...>();
  } else if constexpr (is_tuple<X>::value) {
    return []<class... Es>(std::tuple<Es...>*) { return (reaches<Target, Es, Seen...>() || ...); }(
        static_cast<X*>(nullptr));
  } else if constexpr (Declared<X>) {
    return decl_reaches<Target, X>(static_cast<decl_t<X>*>(nullptr), seen<Seen...>{});
  } else {
    return false;
  }
}

// True when the declared type T is made of itself.
template <Declared T>
constexpr bool recursive() {
  return decl_reaches<T, T>(static_cast<decl_t<T>*>(nullptr), seen<>{});
}

}  // namespace detail
}  // namespace q4::derive

#include "rpc/generators/derive_rpcty_decls.h"
