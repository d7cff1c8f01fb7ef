#include "rpc/src/lib/types.h"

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
  return "";
}

namespace detail {
std::string array_error(const std::string& message, const Value& element) {
  return "Failed to unmarshal array: " + message + " (when unmarshalling: " + to_string(element) + ")";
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
