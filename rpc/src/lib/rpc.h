// RPC values, calls and responses, and the converters between values and
// the basic types.
//
// `Value` is the one value every remote call is made of. Values are
// immutable trees in use: build them with the makers below, compare them
// structurally with ==.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "base/result.h"

namespace q4::rpc {

struct Value;
// Members keep their order; a key may occur more than once.
using Member = std::pair<std::string, Value>;
using Dict = std::vector<Member>;
using Enum = std::vector<Value>;

// A date-time carried as uninterpreted text.
struct DateTime {
  std::string text;
  bool operator==(const DateTime&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

// The cases, in their documented order; `Value::kind()` gives one.
enum class Kind { Int, Int32, Bool, Float, String, DateTime, Enum, Dict, Null };

struct Value {
  using Variant = std::variant<std::int64_t, std::int32_t, bool, double, std::string, rpc::DateTime, rpc::Enum,
                               rpc::Dict, rpc::Null>;
  Variant v;

  Value() : v(rpc::Null{}) {}

  // Makers, one per case: Value::Int(1), Value::Dict({{"k", Value::Null()}}).
  static Value Int(std::int64_t x) { return Value(std::in_place_index<0>, x); }
  static Value Int32(std::int32_t x) { return Value(std::in_place_index<1>, x); }
  static Value Bool(bool b) { return Value(std::in_place_index<2>, b); }
  static Value Float(double f) { return Value(std::in_place_index<3>, f); }
  static Value String(std::string s) { return Value(std::in_place_index<4>, std::move(s)); }
  static Value DateTime(std::string s) { return Value(std::in_place_index<5>, rpc::DateTime{std::move(s)}); }
  static Value Enum(rpc::Enum l) { return Value(std::in_place_index<6>, std::move(l)); }
  static Value Dict(rpc::Dict d) { return Value(std::in_place_index<7>, std::move(d)); }
  static Value Null() { return Value(); }

  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }

  // Accessors; each requires the matching kind (std::bad_variant_access otherwise).
  std::int64_t as_int() const { return std::get<0>(v); }
  std::int32_t as_int32() const { return std::get<1>(v); }
  bool as_bool() const { return std::get<2>(v); }
  double as_float() const { return std::get<3>(v); }
  const std::string& as_string() const { return std::get<4>(v); }
  const std::string& as_datetime() const { return std::get<5>(v).text; }
  const rpc::Enum& as_enum() const { return std::get<6>(v); }
  rpc::Enum& as_enum() { return std::get<6>(v); }
  const rpc::Dict& as_dict() const { return std::get<7>(v); }
  rpc::Dict& as_dict() { return std::get<7>(v); }

  bool operator==(const Value& o) const { return v == o.v; }

 private:
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v(i, std::forward<A>(a)...) {}
};

// One request: the method name as it travels on the wire, and the parameters.
struct Call {
  std::string name;
  std::vector<Value> params;
  bool operator==(const Call&) const = default;
};

// The answer to a call: the result of a success or the error of a failure.
struct Response {
  bool success = false;
  Value contents;
  bool operator==(const Response&) const = default;
};

// Three native integers, the most significant first.
using Version = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// Exceptions declared by this module; nothing raises them.
class Runtime_error : public Exn {
 public:
  Runtime_error(std::string what, Value v);
  const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};
class Runtime_exception : public Exn {
 public:
  Runtime_exception(std::string what, std::string detail);
};

// Value makers.
Value rpc_of_int64(std::int64_t x);
Value rpc_of_int32(std::int32_t x);  // Int, sign-extended: never Int32
Value rpc_of_int(std::int64_t x);
Value rpc_of_bool(bool b);
Value rpc_of_float(double f);
Value rpc_of_string(std::string s);
Value rpc_of_dateTime(std::string s);
Value rpc_of_t(Value v);
Value rpc_of_unit();
Value rpc_of_char(unsigned char c);

// Raising converters: each throws q4::Failure with its message on a value it
// does not accept; the number readers' own failures pass through.
std::int64_t int64_of_rpc(const Value& v);
std::int32_t int32_of_rpc(const Value& v);
std::int64_t int_of_rpc(const Value& v);
bool bool_of_rpc(const Value& v);
double float_of_rpc(const Value& v);
std::string string_of_rpc(const Value& v);
std::string dateTime_of_rpc(const Value& v);
Value t_of_rpc(const Value& v);
unsigned char char_of_rpc(const Value& v);
void unit_of_rpc(const Value& v);

// Result converters: never throw for any value.
namespace result_of_rpc {
Result<std::int64_t> int64_of_rpc(const Value& v);
Result<std::int32_t> int32_of_rpc(const Value& v);
Result<std::int64_t> int_of_rpc(const Value& v);
Result<bool> bool_of_rpc(const Value& v);
Result<double> float_of_rpc(const Value& v);
Result<std::string> string_of_rpc(const Value& v);
Result<std::string> dateTime_of_rpc(const Value& v);
Result<Value> t_of_rpc(const Value& v);
Result<Unit> unit_of_rpc(const Value& v);
Result<unsigned char> char_of_rpc(const Value& v);
}  // namespace result_of_rpc

Call call(std::string name, std::vector<Value> params);
Response success(Value v);
Response failure(Value v);

// One-line debug texts; nothing is quoted or escaped, so they do not read back.
std::string to_string(const Value& v);
void append_to_string(std::string& out, const Value& v);
// What error texts show of a value: to_string of it cut as q4::excerpt cuts
// a text (at most kExcerptBytes, then "..."); printing stops there.
std::string excerpt(const Value& v);
std::string string_of_call(const Call& c);
std::string string_of_response(const Response& r);
// Append the texts of string_of_call and string_of_response to `out`.
void append_string_of_call(std::string& out, const Call& c);
void append_string_of_response(std::string& out, const Response& r);

// The texts of the elements, in order, joined by the separator.
template <class T, class F>
std::string map_strings(std::string_view sep, F&& f, const std::vector<T>& l) {
  std::string out;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += sep;
    out += f(l[i]);
  }
  return out;
}

// A String lower-cased (ASCII), or an Enum whose first element is a String
// with that element lower-cased; every other value unchanged.
Value lowerfn(const Value& v);

// The Dict completed with the default members it lacks (see the .cpp).
Value struct_extend(const Value& v, const Value& defaults);

void set_debug(bool on);
bool get_debug();

namespace version_triple {
int compare(const Version& x, const Version& y);
}

}  // namespace q4::rpc
