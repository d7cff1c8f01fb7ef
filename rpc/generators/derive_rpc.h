// The "rpc" converters of declared types (see derive.h for declaring one).
//
// `to_rpc<T>(x)` encodes, `of_rpc<T>(v)` decodes; decoders raise q4::Failure
// with the texts below and let the failures of component converters (the
// basic converters of rpc.h) pass through. Encoders raise only when a Dict
// key does not encode as a String (string_of_rpc's failure).
//
// Wire form:
//   basic values    by rpc.h (char: Int of its code; unit: Null)
//   option          standalone: Enum [] or Enum [x]
//   list            Enum of the elements in order
//   tuple, pair     Enum of the elements
//   list of pairs   Dict when the field has the `dict` flag or the key is
//                   string-like (std::string, rpc::Value, or a declared type
//                   whose decoder accepts String ""; decided once per type),
//                   else Enum of two-element Enums
//   record          Dict in declaration order; an absent optional field is left
//                   out, a present one written bare
//   variant         String of the case name, or Enum [String name; arg1; ..;
//                   argn] with the arguments as separate elements
//   tag union       as a variant, but with at most one argument, so a tuple
//                   argument stays one nested Enum; an inherited case is written
//                   by its own type
// Decoding: keys and case names are compared lower-cased (ASCII); of two
// members with one key the later wins; members naming no field are skipped;
// the missing field reported is the last declared one.
// Messages: "Expecting Rpc.Enum, but found '%s'", "Expecting Rpc.Enum (within
// an Enum), but found '%s'", "Expecting Rpc.Dict, but found '%s'", "Undefined
// field: Expecting '%s'", "Unhandled pattern when unmarshalling variant type:
// found '%s'", "Unknown tag/contents", "Programmer error when marshalling %s.%s".
#pragma once

#include <array>

#include "base/strings.h"
#include "rpc/generators/derive.h"
#include "rpc/src/lib/rpcmarshal.h"

namespace q4::derive {

template <class T, unsigned F = none>
rpc::Value to_rpc(const T& x);
template <class T, unsigned F = none>
T of_rpc(const rpc::Value& v);

namespace detail {

template <class>
constexpr bool always_false = false;

[[noreturn]] inline void expecting(const char* what, const rpc::Value& v) {
  failwith(std::string("Expecting Rpc.") + what + ", but found '" + rpc::excerpt(v) + "'");
}

template <class T, unsigned F>
rpc::Value enc(const T& x);
template <class T, unsigned F>
T dec(const rpc::Value& v);

// Elements decoded into a tuple in the order the flags ask for.
template <class Tuple, unsigned F>
Tuple dec_elements(const rpc::Value* elems) {
  constexpr std::size_t N = std::tuple_size_v<Tuple>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> parts;
    for_index<N>((F & last_first) != 0, [&](auto i) {
      using E = std::tuple_element_t<i, Tuple>;
      std::get<i>(parts) = dec<E, F & ~dict>(elems[i]);
    });
    return Tuple(std::move(*std::get<I>(parts))...);
  }(std::make_index_sequence<N>{});
}

template <class K>
bool string_like() {
  if constexpr (std::is_same_v<K, std::string> || std::is_same_v<K, rpc::Value>) {
    return true;
  } else if constexpr (Declared<K> || is_basic<K>) {
    static const bool answer = [] {
      try {
        (void)dec<K, none>(rpc::Value::String(""));
        return true;
      } catch (const Exn&) {
        return false;
      }
    }();
    return answer;
  } else {
    return false;
  }
}

template <class K, class V, unsigned F>
rpc::Value enc_pairs(const std::vector<std::pair<K, V>>& l) {
  constexpr unsigned C = F & ~dict;
  if ((F & dict) || string_like<K>()) {
    rpc::Dict d;
    d.reserve(l.size());
    for (const auto& [k, v] : l) d.emplace_back(rpc::string_of_rpc(enc<K, C>(k)), enc<V, C>(v));
    return rpc::Value::Dict(std::move(d));
  }
  rpc::Enum out;
  out.reserve(l.size());
  for (const auto& [k, v] : l) out.push_back(rpc::Value::Enum({enc<K, C>(k), enc<V, C>(v)}));
  return rpc::Value::Enum(std::move(out));
}

template <class K, class V, unsigned F>
std::vector<std::pair<K, V>> dec_pairs(const rpc::Value& v) {
  using P = std::pair<K, V>;
  std::vector<P> out;
  if ((F & dict) || string_like<K>()) {
    if (!v.is(rpc::Kind::Dict)) expecting("Dict", v);
    out.reserve(v.as_dict().size());
    for (const auto& [k, x] : v.as_dict()) {
      const rpc::Value elems[2] = {rpc::Value::String(k), x};
      out.push_back(dec_elements<P, F>(elems));
    }
    return out;
  }
  if (!v.is(rpc::Kind::Enum)) expecting("Enum", v);
  out.reserve(v.as_enum().size());
  for (const auto& e : v.as_enum()) {
    if (!e.is(rpc::Kind::Enum) || e.as_enum().size() != 2) expecting("Enum (within an Enum)", e);
    out.push_back(dec_elements<P, F>(e.as_enum().data()));
  }
  return out;
}

template <class T>
concept Convertible = is_basic<T> || std::is_same_v<T, rpc::Value> || is_optional<T>::value || is_vector<T>::value ||
                      is_pair<T>::value || is_tuple<T>::value || Declared<T>;

template <class T, unsigned F>
rpc::Value enc(const T& x) {
  static_assert(refuse_unsupported<T>());
  constexpr unsigned C = F & ~dict;
  if constexpr (std::is_same_v<T, Unit>) return rpc::rpc_of_unit();
  else if constexpr (std::is_same_v<T, std::int64_t>) return (F & int64) ? rpc::rpc_of_int64(x) : rpc::rpc_of_int(x);
  else if constexpr (std::is_same_v<T, std::int32_t>) return rpc::rpc_of_int32(x);
  else if constexpr (std::is_same_v<T, bool>) return rpc::rpc_of_bool(x);
  else if constexpr (std::is_same_v<T, double>) return rpc::rpc_of_float(x);
  else if constexpr (std::is_same_v<T, std::string>) return rpc::rpc_of_string(x);
  else if constexpr (std::is_same_v<T, unsigned char>) return rpc::rpc_of_char(x);
  else if constexpr (std::is_same_v<T, rpc::Value>) return x;
  else if constexpr (is_optional<T>::value) {
    if (!x) return rpc::Value::Enum({});
    return rpc::Value::Enum({enc<typename T::value_type, C>(*x)});
  } else if constexpr (is_pair_list<T>::value) {
    return enc_pairs<typename T::value_type::first_type, typename T::value_type::second_type, F>(x);
  } else if constexpr (is_vector<T>::value) {
    return rpc::Value::Enum(rpcmarshal::tailrec_map([](const auto& e) { return enc<typename T::value_type, C>(e); }, x));
  } else if constexpr (is_pair<T>::value) {
    return rpc::Value::Enum({enc<typename T::first_type, C>(x.first), enc<typename T::second_type, C>(x.second)});
  } else if constexpr (is_tuple<T>::value) {
    return std::apply([](const auto&... e) { return rpc::Value::Enum({enc<std::remove_cvref_t<decltype(e)>, C>(e)...}); }, x);
  } else if constexpr (Declared<T>) {
    return to_rpc<T>(x);
  } else {
    static_assert(always_false<T>, "no derivation for this type: declare it with derive_decl");
  }
}

template <class T, unsigned F>
T dec(const rpc::Value& v) {
  static_assert(refuse_unsupported<T>());
  constexpr unsigned C = F & ~dict;
  if constexpr (std::is_same_v<T, Unit>) return rpc::unit_of_rpc(v), Unit{};
  else if constexpr (std::is_same_v<T, std::int64_t>) return (F & int64) ? rpc::int64_of_rpc(v) : rpc::int_of_rpc(v);
  else if constexpr (std::is_same_v<T, std::int32_t>) return rpc::int32_of_rpc(v);
  else if constexpr (std::is_same_v<T, bool>) return rpc::bool_of_rpc(v);
  else if constexpr (std::is_same_v<T, double>) return rpc::float_of_rpc(v);
  else if constexpr (std::is_same_v<T, std::string>) return rpc::string_of_rpc(v);
  else if constexpr (std::is_same_v<T, unsigned char>) return rpc::char_of_rpc(v);
  else if constexpr (std::is_same_v<T, rpc::Value>) return v;
  else if constexpr (is_optional<T>::value) {
    if (v.is(rpc::Kind::Enum) && v.as_enum().empty()) return T();
    if (v.is(rpc::Kind::Enum) && v.as_enum().size() == 1) return T(dec<typename T::value_type, C>(v.as_enum()[0]));
    expecting("Enum", v);
  } else if constexpr (is_pair_list<T>::value) {
    return dec_pairs<typename T::value_type::first_type, typename T::value_type::second_type, F>(v);
  } else if constexpr (is_vector<T>::value) {
    if (!v.is(rpc::Kind::Enum)) expecting("Enum", v);
    return rpcmarshal::tailrec_map([](const rpc::Value& e) { return dec<typename T::value_type, C>(e); }, v.as_enum());
  } else if constexpr (is_pair<T>::value || is_tuple<T>::value) {
    if (!v.is(rpc::Kind::Enum) || v.as_enum().size() != std::tuple_size_v<T>) expecting("Enum", v);
    return dec_elements<T, C>(v.as_enum().data());
  } else if constexpr (Declared<T>) {
    return of_rpc<T>(v);
  } else {
    static_assert(always_false<T>, "no derivation for this type: declare it with derive_decl");
  }
}

}  // namespace detail
}  // namespace q4::derive

#include "rpc/generators/derive_rpc_decls.h"
