// Decoders of peer values checked against their encoders.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/exn.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"

namespace q4::fuzz {

// Values compared exactly: a Float by its number, so that -0 differs from 0,
// and any NaN equals any NaN (no codec keeps a NaN's payload or sign).
inline bool same(const rpc::Value& a, const rpc::Value& b) {
  using rpc::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::Enum: {
      const auto &x = a.as_enum(), &y = b.as_enum();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Kind::Dict: {
      const auto &x = a.as_dict(), &y = b.as_dict();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
      return true;
    }
    default: return a == b;
  }
}

inline bool same(const rpc::Call& a, const rpc::Call& b) {
  if (a.name != b.name || a.params.size() != b.params.size()) return false;
  for (std::size_t i = 0; i < a.params.size(); ++i)
    if (!same(a.params[i], b.params[i])) return false;
  return true;
}

inline bool same(const rpc::Response& a, const rpc::Response& b) {
  return a.success == b.success && same(a.contents, b.contents);
}

// The value the JSON text holds; nothing where the reader refuses it.
inline std::optional<rpc::Value> json_value(std::string_view text) {
  try {
    return jsonrpc::of_string(text);
  } catch (const Exn&) {
    return std::nullopt;
  }
}

// `decode` either refuses `v` by raising Refusal, or gives a value that
// encodes and decodes back to the same value (by `same`). Traps otherwise;
// exceptions of other types pass through.
template <class Refusal = Exn, class T>
void round_trip(const rpc::Value& v, T (*decode)(const rpc::Value&), rpc::Value (*encode)(const T&)) {
  std::optional<T> x;
  try {
    x = decode(v);
  } catch (const Refusal&) {
    return;
  }
  const rpc::Value once = encode(*x);
  if (!same(encode(decode(once)), once)) __builtin_trap();
}

}  // namespace q4::fuzz
