// Random RPC values for the codecs' round-trip tests, and the forms the codecs
// give them back in.
#pragma once

#include <cmath>
#include <random>
#include <string>

#include "base/numbers.h"
#include "rpc/src/lib/rpc.h"

namespace q4::testvalues {

using rpc::Kind;
using rpc::Value;

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Texts of printable ASCII, blanks, control bytes, markup and UTF-8.
  std::string text() {
    static const std::string pieces[] = {"a", "Z", " ", "\t", "\n", "\"", "\\", "<", ">", "&", "'", "\x01", "\r",
                                         "\x7f", "\xc3\xa9", "\xe2\x82\xac", "0", "-", ":", "]]>", "&amp;"};
    std::string s;
    int n = pick(8);
    for (int i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }

  double number() {
    switch (pick(5)) {
      case 0: return static_cast<double>(pick(1000)) / 8;
      case 1: return std::ldexp(uniform(), pick(2000) - 1000);
      case 2: return -uniform() * 1e10;
      case 3: return 0.1 * pick(100);
      default: return static_cast<double>(pick(1 << 30));
    }
  }

  Value value(int depth) {
    int k = pick(depth > 0 ? 9 : 7);
    switch (k) {
      case 0: return Value::Int(static_cast<std::int64_t>(rng_()) * (pick(2) ? 1 : -1));
      case 1: return Value::Int32(static_cast<std::int32_t>(rng_()));
      case 2: return Value::Bool(pick(2));
      case 3: return Value::Float(number());
      case 4: return Value::String(text());
      case 5: return Value::DateTime(text());
      case 6: return Value::Null();
      case 7: {
        rpc::Enum l;
        for (int i = pick(4); i > 0; --i) l.push_back(value(depth - 1));
        return Value::Enum(std::move(l));
      }
      default: {
        rpc::Dict d;
        for (int i = pick(4); i > 0; --i) d.emplace_back(text(), value(depth - 1));
        return Value::Dict(std::move(d));
      }
    }
  }

 private:
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  double uniform() { return static_cast<double>(rng_() % 1000000007) / 1000000007.0; }
  std::mt19937_64 rng_;
};

// What a value reads back as after a trip through the JSON codec.
inline Value json_normal(const Value& v) {
  switch (v.kind()) {
    case Kind::Int32: return Value::Int(v.as_int32());
    case Kind::DateTime: return Value::String(v.as_datetime());
    case Kind::Enum: {
      rpc::Enum l;
      for (const auto& e : v.as_enum()) l.push_back(json_normal(e));
      return Value::Enum(std::move(l));
    }
    case Kind::Dict: {
      rpc::Dict d;
      for (const auto& [k, e] : v.as_dict()) d.emplace_back(k, json_normal(e));
      return Value::Dict(std::move(d));
    }
    default: return v;
  }
}

// The XML codec drops control bytes other than tab, line feed and carriage
// return, and the XML parser turns CR LF and lone CR into LF.
inline std::string xml_text(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c >= 0x20 || c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What a value reads back as after a trip through the XML-RPC codec: Int is
// written untyped and reads as String, Int32 reads as Int.
inline Value xml_normal(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return Value::String(std::to_string(v.as_int()));
    case Kind::Int32: return Value::Int(v.as_int32());
    case Kind::String: return Value::String(xml_text(v.as_string()));
    case Kind::DateTime: return Value::DateTime(xml_text(v.as_datetime()));
    case Kind::Enum: {
      rpc::Enum l;
      for (const auto& e : v.as_enum()) l.push_back(xml_normal(e));
      return Value::Enum(std::move(l));
    }
    case Kind::Dict: {
      rpc::Dict d;
      for (const auto& [k, e] : v.as_dict()) d.emplace_back(xml_text(k), xml_normal(e));
      return Value::Dict(std::move(d));
    }
    default: return v;
  }
}

}  // namespace q4::testvalues
