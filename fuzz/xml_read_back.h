// What the XML-RPC reader gives back for what the writer wrote: the codec's
// rules as a model, for fuzz targets to hold the codec to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/round_trip.h"
#include "rpc/src/lib/rpc.h"
#include "rpc/src/lib/xmlrpc.h"

namespace q4::fuzz {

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

// What the XML-RPC reader gives for `v` as the writer wrote it, `v` being
// the value element at nesting level `depth` (1 for a call's parameter or a
// lone value); nothing where the reader refuses that text with Parse_error.
//   Null, Bool      themselves
//   Int             the String of its decimal digits, sign included (untyped)
//   Int32           the Int of the same number (<i4>)
//   Float           the same number to the last bit, -0 and the infinities
//                   included; a NaN as a NaN
//   String          its text as `xml_read_back` of the text gives it
//   DateTime        likewise, but refused where that text is empty: an empty
//                   <dateTime.iso8601> element has no value
//   Enum, Dict      element by element, member names as texts; refused when
//                   an element is, or when nested deeper than kMaxDepth
// The reader has no Base64 value: a <base64> element is refused as unknown,
// so no value read stands for one.
inline std::optional<rpc::Value> xml_read_back(const rpc::Value& v, int depth = 1) {
  using rpc::Kind;
  using rpc::Value;
  if (depth > xmlrpc::kMaxDepth) return std::nullopt;
  switch (v.kind()) {
    case Kind::Int: return Value::String(std::to_string(v.as_int()));
    case Kind::Int32: return Value::Int(v.as_int32());
    case Kind::String: return Value::String(xml_read_back(v.as_string()));
    case Kind::DateTime: {
      std::string text = xml_read_back(v.as_datetime());
      if (text.empty()) return std::nullopt;
      return Value::DateTime(std::move(text));
    }
    case Kind::Enum: {
      rpc::Enum out;
      out.reserve(v.as_enum().size());
      for (const auto& e : v.as_enum()) {
        auto back = xml_read_back(e, depth + 1);
        if (!back) return std::nullopt;
        out.push_back(std::move(*back));
      }
      return Value::Enum(std::move(out));
    }
    case Kind::Dict: {
      rpc::Dict out;
      out.reserve(v.as_dict().size());
      for (const auto& [k, e] : v.as_dict()) {
        auto back = xml_read_back(e, depth + 1);
        if (!back) return std::nullopt;
        out.emplace_back(xml_read_back(k), std::move(*back));
      }
      return Value::Dict(std::move(out));
    }
    case Kind::Null:
    case Kind::Bool:
    case Kind::Float: return v;
  }
  return v;
}

// The call the XML-RPC reader gives for `c` as string_of_call wrote it;
// nothing where the reader refuses that text with Parse_error.
inline std::optional<rpc::Call> xml_read_back(const rpc::Call& c) {
  rpc::Call out{xml_read_back(c.name), {}};
  out.params.reserve(c.params.size());
  for (const auto& p : c.params) {
    auto back = xml_read_back(p);
    if (!back) return std::nullopt;
    out.params.push_back(std::move(*back));
  }
  return out;
}

// The response the XML-RPC reader gives for `r` as string_of_response wrote
// it (its contents one level inside the Status struct); nothing where the
// reader refuses that text with Parse_error.
inline std::optional<rpc::Response> xml_read_back(const rpc::Response& r) {
  auto contents = xml_read_back(r.contents, 2);
  if (!contents) return std::nullopt;
  return rpc::Response{r.success, std::move(*contents)};
}

// Traps unless `read` of what was written gives what `expected` says: a value
// the same as it, or Parse_error where it is nothing. Any other exception
// traps too.
template <class T, class Read>
void expect_read_back(const std::optional<T>& expected, Read&& read) {
  std::optional<T> got;
  try {
    got = read();
  } catch (const xmlrpc::Parse_error&) {
  } catch (...) {
    __builtin_trap();
  }
  if (got.has_value() != expected.has_value()) __builtin_trap();
  if (got && !same(*got, *expected)) __builtin_trap();
}

}  // namespace q4::fuzz
