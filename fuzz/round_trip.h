// A decoder of peer values checked against its encoder.
#pragma once

#include <optional>
#include <string_view>

#include "base/exn.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"

namespace q4::fuzz {

// The value the JSON text holds; nothing where the reader refuses it.
inline std::optional<rpc::Value> json_value(std::string_view text) {
  try {
    return jsonrpc::of_string(text);
  } catch (const Exn&) {
    return std::nullopt;
  }
}

// `decode` either refuses `v` by raising Refusal, or gives a value that
// encodes and decodes back to the same value (compared printed, so that a
// NaN equals itself). Traps otherwise; exceptions of other types pass through.
template <class Refusal = Exn, class T>
void round_trip(const rpc::Value& v, T (*decode)(const rpc::Value&), rpc::Value (*encode)(const T&)) {
  std::optional<T> x;
  try {
    x = decode(v);
  } catch (const Refusal&) {
    return;
  }
  const rpc::Value once = encode(*x);
  if (rpc::to_string(encode(decode(once))) != rpc::to_string(once)) __builtin_trap();
}

}  // namespace q4::fuzz
