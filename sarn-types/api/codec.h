// The generic container and field rules, as templates for the generated
// converters (tools/apigen). Include this only from generated .cpp files and
// the runtime: callers use the named converters of the generated headers.
//
// Sets and maps are vectors that keep order and repeats. Every decoder throws
// q4::Failure with the documented message and stops at the first failure;
// an entry's value is decoded before its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/ref.h"
#include "sarn-types/api/tables.h"

namespace q4::api::codec {

// Failure("Expecting Rpc.Enum, but found '<v>'").
[[noreturn]] void fail_expecting_enum(const rpc::Value& v);
// Failure("Expecting Rpc.Dict, but found '<v>'").
[[noreturn]] void fail_expecting_dict(const rpc::Value& v);
// Failure("Unmarshalling error").
[[noreturn]] void fail_unmarshalling();
// The integer a map key names (integer syntax of base/numbers.h); throws
// Failure("Int64.of_string").
std::int64_t int64_of_key(const std::string& key);
// The key text of a map from an enumeration: the text of the String that
// the key's encoder gives; Failure("Marshalling error") for anything else.
std::string key_of_enum_value(const rpc::Value& v);

// The type a decoder gives.
template <auto Dec>
using decoded_t = std::decay_t<std::invoke_result_t<decltype(Dec), const rpc::Value&>>;

// Sets and lists: an Enum of the elements in order.
template <auto Enc, class T>
rpc::Value encode_set(const std::vector<T>& xs) {
  rpc::Enum out;
  out.reserve(xs.size());
  for (const auto& x : xs) out.push_back(Enc(x));
  return rpc::Value::Enum(std::move(out));
}

template <auto Dec>
std::vector<decoded_t<Dec>> decode_set(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Enum)) fail_expecting_enum(v);
  const auto& in = v.as_enum();
  std::vector<decoded_t<Dec>> out;
  out.reserve(in.size());
  for (const auto& x : in) out.push_back(Dec(x));
  return out;
}

// Options: Enum [] or Enum [x].
template <auto Enc, class T>
rpc::Value encode_option(const std::optional<T>& x) {
  rpc::Enum out;
  if (x) out.push_back(Enc(*x));
  return rpc::Value::Enum(std::move(out));
}

template <auto Dec>
std::optional<decoded_t<Dec>> decode_option(const rpc::Value& v) {
  if (v.is(rpc::Kind::Enum)) {
    const auto& in = v.as_enum();
    if (in.empty()) return std::nullopt;
    if (in.size() == 1) return Dec(in.front());
  }
  fail_expecting_enum(v);
}

inline const std::string& key_text(const std::string& k) { return k; }
template <class C>
const std::string& key_text(const ref::t<C>& k) {
  return k.text;
}

// Maps with text or reference keys: a Dict keyed by the text; anything but a
// Dict fails with "Expecting Rpc.Dict, but found '<v>'".
template <auto VEnc, class K, class V>
rpc::Value encode_text_map(const std::vector<std::pair<K, V>>& m) {
  rpc::Dict out;
  out.reserve(m.size());
  for (const auto& [k, x] : m) out.emplace_back(key_text(k), VEnc(x));
  return rpc::Value::Dict(std::move(out));
}

template <class K, auto VDec>
std::vector<std::pair<K, decoded_t<VDec>>> decode_text_map(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Dict)) fail_expecting_dict(v);
  const auto& in = v.as_dict();
  std::vector<std::pair<K, decoded_t<VDec>>> out;
  out.reserve(in.size());
  for (const auto& [k, x] : in) {
    auto value = VDec(x);
    out.emplace_back(K{k}, std::move(value));
  }
  return out;
}

// Maps with integer keys: a Dict keyed by the decimal text; anything but a
// Dict fails with "Unmarshalling error", a bad key with "Int64.of_string".
template <auto VEnc, class V>
rpc::Value encode_int64_map(const std::vector<std::pair<std::int64_t, V>>& m) {
  rpc::Dict out;
  out.reserve(m.size());
  for (const auto& [k, x] : m) out.emplace_back(std::to_string(k), VEnc(x));
  return rpc::Value::Dict(std::move(out));
}

template <auto VDec>
std::vector<std::pair<std::int64_t, decoded_t<VDec>>> decode_int64_map(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Dict)) fail_unmarshalling();
  const auto& in = v.as_dict();
  std::vector<std::pair<std::int64_t, decoded_t<VDec>>> out;
  out.reserve(in.size());
  for (const auto& [k, x] : in) {
    auto value = VDec(x);
    out.emplace_back(int64_of_key(k), std::move(value));
  }
  return out;
}

// Maps with enumeration keys: a Dict keyed by the wire names; a key is
// decoded by the enumeration's decoder given a String of the key text.
// Anything but a Dict fails with "Unmarshalling error".
template <auto KEnc, auto VEnc, class K, class V>
rpc::Value encode_enum_map(const std::vector<std::pair<K, V>>& m) {
  rpc::Dict out;
  out.reserve(m.size());
  for (const auto& [k, x] : m) out.emplace_back(key_of_enum_value(KEnc(k)), VEnc(x));
  return rpc::Value::Dict(std::move(out));
}

template <auto KDec, auto VDec>
std::vector<std::pair<decoded_t<KDec>, decoded_t<VDec>>> decode_enum_map(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Dict)) fail_unmarshalling();
  const auto& in = v.as_dict();
  std::vector<std::pair<decoded_t<KDec>, decoded_t<VDec>>> out;
  out.reserve(in.size());
  for (const auto& [k, x] : in) {
    auto value = VDec(x);
    out.emplace_back(KDec(rpc::Value::String(k)), std::move(value));
  }
  return out;
}

// Record fields: `field<&R::m, dec, enc>(key, type, absent)` binds a member
// to the decoder and encoder of its type. A std::optional member is an
// optional field: decoded into a present value, encoded only when present.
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

template <auto M, auto Dec>
void decode_member(const rpc::Value& v, void* r) {
  using R = typename member_of<decltype(M)>::record;
  static_cast<R*>(r)->*M = Dec(v);
}

template <auto M, auto Enc>
void encode_member(const void* r, std::string_view key, rpc::Dict& out) {
  using R = typename member_of<decltype(M)>::record;
  using T = typename member_of<decltype(M)>::type;
  const T& m = static_cast<const R*>(r)->*M;
  if constexpr (is_optional_v<T>) {
    if (m) out.emplace_back(std::string(key), Enc(*m));
  } else {
    out.emplace_back(std::string(key), Enc(m));
  }
}

template <auto M, auto Dec, auto Enc>
constexpr Field field(std::string_view key, std::string_view type, std::int16_t absent) {
  return Field{key, type, absent, &decode_member<M, Dec>, &encode_member<M, Enc>};
}

}  // namespace q4::api::codec
