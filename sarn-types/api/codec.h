// The few templates the generated converters instantiate, kept to what must
// know the C++ type: making a vector of n values, reaching a record member,
// storing a decoded value. All loops and messages live in tables.h's compiled
// functions. Include this only from generated .cpp files and the runtime;
// callers use the named converters of the generated headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/ref.h"
#include "sarn-types/api/tables.h"

namespace q4::api::codec {

// A Type from a type's own converters: Dec(v) stored by assignment, Enc(x).
template <class T, auto Dec>
void decode_as(const rpc::Value& v, void* x) {
  *static_cast<T*>(x) = Dec(v);
}
template <class T, auto Enc>
rpc::Value encode_as(const void* x) {
  return Enc(*static_cast<const T*>(x));
}

// Sets and lists of T.
template <class T>
std::vector<T> decode_vector(const rpc::Value& v, const Type& elem) {
  std::vector<T> out(set_length(v));
  decode_elements(v, out.data(), sizeof(T), elem);
  return out;
}
template <class T>
rpc::Value encode_vector(const std::vector<T>& x, const Type& elem) {
  return encode_elements(x.data(), x.size(), sizeof(T), elem);
}

// Options of T.
template <class T>
std::optional<T> decode_optional(const rpc::Value& v, const Type& elem) {
  std::optional<T> out;
  if (const rpc::Value* x = option_element(v)) elem.decode(*x, &out.emplace());
  return out;
}
template <class T>
rpc::Value encode_optional(const std::optional<T>& x, const Type& elem) {
  return encode_option(x ? &*x : nullptr, elem);
}

// Maps from K to V.
template <class K, class V>
std::vector<std::pair<K, V>> decode_map(const rpc::Value& v, MapRule rule, const Type& key, const Type& value) {
  std::vector<std::pair<K, V>> out(map_length(v, rule));
  if (!out.empty()) decode_entries(v, &out[0].first, &out[0].second, sizeof(out[0]), key, value);
  return out;
}
template <class K, class V>
rpc::Value encode_map(const std::vector<std::pair<K, V>>& x, const Type& key, const Type& value) {
  if (x.empty()) return encode_entries(nullptr, nullptr, 0, 0, key, value);
  return encode_entries(&x[0].first, &x[0].second, sizeof(x[0]), x.size(), key, value);
}

// A reference of class C decoded by the reference rule.
template <class C>
ref::t<C> ref_of_rpc(const rpc::Value& v) {
  ref::t<C> r;
  decode_text(v, r.text);
  return r;
}

// Record members: the field M of a record, made present first when it is
// an optional one.
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <auto M>
void* member_value(void* r) {
  auto& m = static_cast<typename member_of<decltype(M)>::record*>(r)->*M;
  if constexpr (is_optional_v<typename member_of<decltype(M)>::type>)
    return &m.emplace();
  else
    return &m;
}
template <auto M>
const void* member_get(const void* r) {
  const auto& m = static_cast<const typename member_of<decltype(M)>::record*>(r)->*M;
  if constexpr (is_optional_v<typename member_of<decltype(M)>::type>)
    return m ? &*m : nullptr;
  else
    return &m;
}

template <auto M>
constexpr Field field(std::string_view key, std::string_view type, std::int16_t absent, const Type& codec) {
  return Field{key, type, absent, &codec, &member_value<M>, &member_get<M>};
}

}  // namespace q4::api::codec
