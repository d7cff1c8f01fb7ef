// A decoder of peer values checked against its encoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// What the XML-RPC reader gives for a text the writer wrote: bytes below 0x20
// other than tab, line feed and carriage return are dropped by the writer, and
// the XML parser turns each carriage return, or carriage return and line feed,
// into one line feed.
inline std::string xml_read_back(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') {
      out += c;
    }
  }
  return out;
}

// What the XML-RPC reader gives for `v` as the writer wrote it: an `Int` is
// written untyped and reads back as the `String` of its digits; texts (strings,
// date-times, member names) as `xml_read_back` of them; every other value
// as it is (a `Float` is written with as many digits as read back exactly).
inline rpc::Value xml_read_back(const rpc::Value& v) {
  using rpc::Kind;
  using rpc::Value;
  switch (v.kind()) {
    case Kind::Int: return Value::String(std::to_string(v.as_int()));
    case Kind::String: return Value::String(xml_read_back(v.as_string()));
    case Kind::DateTime: return Value::DateTime(xml_read_back(v.as_datetime()));
    case Kind::Enum: {
      rpc::Enum out;
      out.reserve(v.as_enum().size());
      for (const auto& e : v.as_enum()) out.push_back(xml_read_back(e));
      return Value::Enum(std::move(out));
    }
    case Kind::Dict: {
      rpc::Dict out;
      out.reserve(v.as_dict().size());
      for (const auto& [k, e] : v.as_dict()) out.emplace_back(xml_read_back(k), xml_read_back(e));
      return Value::Dict(std::move(out));
    }
    default: return v;
  }
}

}  // namespace q4::fuzz
