/*
 * Gives the basic types their names, words the error for a failed list element and holds the
 * predefined descriptions. read_all in types_nodes.h calls array_error, which quotes the failing
 * value through element_text; that text is gathered under a byte limit instead of being printed
 * whole and then cut. The descriptions are function-local statics, so each is built on first use,
 * once even when threads race, and predefined() builds its list by calling them.
 */
#include "rpc/src/lib/types.h"

#include <algorithm>
#include <string_view>

#include "rpc/src/lib/rpcmarshal.h"

namespace q4::rpc::types {

std::string tydecl_of_basic(BasicType b) {
  switch (b) {
    case BasicType::Int: return "int";
    case BasicType::Int32: return "int32";
    case BasicType::Int64: return "int64";
    case BasicType::Bool: return "bool";
    case BasicType::Float: return "float";
    case BasicType::String: return "string";
    case BasicType::Char: return "char";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "";
}

namespace {

// Appends the text of `v` by rpc::to_string to `out`, stopping soon after
// `out` holds more than `limit` bytes: at most one number's text or nothing
// of a string's beyond that. So the work is bounded by `limit`, whatever the
// size of `v`.
void append_text_prefix(std::string& out, const Value& v, std::size_t limit) {
  // Cuts each piece so that `add` never takes `out` past limit + 1 bytes: with limit 128 and 127
  // bytes held, two more fit. The one byte over the limit is what tells full() and element_text
  // that the text is too long. The min keeps the unsigned subtraction from wrapping once a
  // number's text has gone further.
  auto add = [&](std::string_view s) { out.append(s.substr(0, limit + 1 - std::min(out.size(), limit + 1))); };
  auto full = [&] { return out.size() > limit; };
  switch (v.kind()) {
    case Kind::String: add("S("); add(v.as_string()); add(")"); break;
    case Kind::DateTime: add("D("); add(v.as_datetime()); add(")"); break;
    case Kind::Enum:
      add("[");
      for (std::size_t i = 0; i < v.as_enum().size() && !full(); ++i) {
        if (i) add(";");
        append_text_prefix(out, v.as_enum()[i], limit);
      }
      add("]");
      break;
    case Kind::Dict:
      add("{");
      for (std::size_t i = 0; i < v.as_dict().size() && !full(); ++i) {
        if (i) add(";");
        add(v.as_dict()[i].first);
        add(":");
        append_text_prefix(out, v.as_dict()[i].second, limit);
      }
      add("}");
      break;
    default: append_to_string(out, v); break;  // a few bytes at most
  }
}

// The element's text as an array error shows it (see kElementTextLimit).
std::string element_text(const Value& element) {
  std::string text;
  append_text_prefix(text, element, detail::kElementTextLimit);
  if (text.size() > detail::kElementTextLimit) {
    // text[n] exists because the text holds at least one byte more than the limit. If a three-byte
    // character starts at byte 127, byte 128 is a continuation byte, so n steps back to 127 and
    // the whole character is dropped.
    std::size_t n = detail::kElementTextLimit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 character
    text.resize(n);
    text += "...";
  }
  return text;
}

}  // namespace

namespace detail {
std::string array_error(std::string message, const Value& element) {
  return "Failed to unmarshal array: " + std::move(message) + " (when unmarshalling: " + element_text(element) + ")";
}
}  // namespace detail

const Def<std::int64_t>& int_def() {
  static const Def<std::int64_t> d{"int", {"Native integer"}, basic<BasicType::Int>()};
  return d;
}
const Def<std::int32_t>& int32_def() {
  static const Def<std::int32_t> d{"int32", {"32-bit integer"}, basic<BasicType::Int32>()};
  return d;
}
const Def<std::int64_t>& int64_def() {
  // Shares its C++ type with int_def, but the type text and the reader that BasicNode picks are
  // those of Int64.
  static const Def<std::int64_t> d{"int64", {"64-bit integer"}, basic<BasicType::Int64>()};
  return d;
}
const Def<bool>& bool_def() {
  static const Def<bool> d{"bool", {"Boolean"}, basic<BasicType::Bool>()};
  return d;
}
const Def<double>& float_def() {
  static const Def<double> d{"float", {"Floating-point number"}, basic<BasicType::Float>()};
  return d;
}
const Def<std::string>& string_def() {
  static const Def<std::string> d{"string", {"String"}, basic<BasicType::String>()};
  return d;
}
const Def<unsigned char>& char_def() {
  static const Def<unsigned char> d{"char", {"Char"}, basic<BasicType::Char>()};
  return d;
}
const Def<Unit>& unit_def() {
  static const Def<Unit> d{"unit", {"Unit"}, unit()};
  return d;
}

const std::vector<BoxedDef>& predefined() {
  // Each entry copies the name and description and shares the node, so the list keeps the nodes
  // alive by itself.
  static const std::vector<BoxedDef> all{
      BoxedDef::of(int_def()),    BoxedDef::of(int32_def()),  BoxedDef::of(int64_def()),
      BoxedDef::of(bool_def()),   BoxedDef::of(float_def()),  BoxedDef::of(string_def()),
      BoxedDef::of(char_def()),   BoxedDef::of(unit_def()),
  };
  return all;
}

}  // namespace q4::rpc::types

namespace q4::rpcmarshal {
std::string tydecl_of_basic(rpc::types::BasicType b) { return rpc::types::tydecl_of_basic(b); }
}  // namespace q4::rpcmarshal
