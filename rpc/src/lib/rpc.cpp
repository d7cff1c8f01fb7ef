/*
 * Converts native C++ values to and from the `Value` tree, and renders trees, calls and responses
 * as text. The readers come in two families that accept the same kinds: the plain ones end in
 * `failwith` on a mismatch, while those in `result_of_rpc` hand back an error. Numeric readers
 * also take strings, which they parse. One recursive printer serves both the full text and the
 * shortened excerpt, and the excerpt in turn supplies the readers' error messages. The only shared
 * mutable state is the atomic debug flag.
 */
#include "rpc/src/lib/rpc.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

#include "base/numbers.h"
#include "base/strings.h"

namespace q4::rpc {
namespace {

std::atomic<bool> debug_flag{false};

// The value goes in as an excerpt, so a large tree does not fill the error message.
std::string expected_got(const char* type, const Value& v) {
  return std::string("Expected ") + type + ", got '" + excerpt(v) + "'";
}

// Used when the value was a string but its text did not parse. It quotes the bare text, where
// `expected_got` would show it wrapped as S(...).
std::string expected_got_string(const char* type, const std::string& s) {
  return std::string("Expected ") + type + ", got string '" + q4::excerpt(s) + "'";
}

}  // namespace

// The value is held in `value_` for handlers to use; the argument list carries an opaque entry in
// its place.
Runtime_error::Runtime_error(std::string what, Value v)
    : Exn("Rpc.Runtime_error", {ExnArg::text(std::move(what)), ExnArg::opaque()}), value_(std::move(v)) {}

Runtime_exception::Runtime_exception(std::string what, std::string detail)
    : Exn("Rpc.Runtime_exception", {ExnArg::text(std::move(what)), ExnArg::text(std::move(detail))}) {}

Value rpc_of_int64(std::int64_t x) { return Value::Int(x); }
// 32-bit integers are widened and sent as Kind::Int, the kind that `int32_of_rpc` reads back, and
// not as Kind::Int32.
Value rpc_of_int32(std::int32_t x) { return Value::Int(x); }
Value rpc_of_int(std::int64_t x) { return Value::Int(x); }
Value rpc_of_bool(bool b) { return Value::Bool(b); }
Value rpc_of_float(double f) { return Value::Float(f); }
Value rpc_of_string(std::string s) { return Value::String(std::move(s)); }
Value rpc_of_dateTime(std::string s) { return Value::DateTime(std::move(s)); }
Value rpc_of_t(Value v) { return v; }
Value rpc_of_unit() { return Value::Null(); }
Value rpc_of_char(unsigned char c) { return Value::Int(c); }

std::int64_t int64_of_rpc(const Value& v) {
  if (v.is(Kind::Int)) return v.as_int();
  if (v.is(Kind::String)) return int64_of_string(v.as_string());
  failwith(expected_got("int64", v));
}

std::int32_t int32_of_rpc(const Value& v) {
  // Keeps the low 32 bits and does no range check: 4294967297 becomes 1, and 2147483648 becomes
  // -2147483648.
  if (v.is(Kind::Int)) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int()));
  if (v.is(Kind::String)) return int32_of_string(v.as_string());
  failwith(expected_got("int32", v));
}

std::int64_t int_of_rpc(const Value& v) {
  if (v.is(Kind::Int)) return v.as_int();
  if (v.is(Kind::String)) return int_of_string(v.as_string());
  failwith(expected_got("int", v));
}

bool bool_of_rpc(const Value& v) {
  if (v.is(Kind::Bool)) return v.as_bool();
  failwith(expected_got("bool", v));
}

double float_of_rpc(const Value& v) {
  switch (v.kind()) {
    case Kind::Float: return v.as_float();
    // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::Int: return static_cast<double>(v.as_int());
    case Kind::Int32: return v.as_int32();
    case Kind::String: return float_of_string(v.as_string());
    default: failwith(expected_got("float", v));
  }
}

std::string string_of_rpc(const Value& v) {
  if (v.is(Kind::String)) return v.as_string();
  failwith(expected_got("string", v));
}

std::string dateTime_of_rpc(const Value& v) {
  if (v.is(Kind::DateTime)) return v.as_datetime();
  failwith(expected_got("DateTime", v));
}

Value t_of_rpc(const Value& v) { return v; }

unsigned char char_of_rpc(const Value& v) {
  const std::int64_t i = int_of_rpc(v);
  // The range is checked before narrowing, since the cast alone would turn 256 into 0.
  if (i < 0 || i > 255) failwith("Char out of range (" + std::to_string(i) + ")");
  return static_cast<unsigned char>(i);
}

void unit_of_rpc(const Value& v) {
  if (!v.is(Kind::Null)) failwith(expected_got("unit", v));
}

namespace result_of_rpc {

Result<std::int64_t> int64_of_rpc(const Value& v) {
  if (v.is(Kind::Int)) return v.as_int();
  if (v.is(Kind::String)) {
    // The parser reports bad text as an empty optional, which becomes an error value here instead
    // of an exception.
    if (auto x = parse_int64(v.as_string())) return *x;
    return error(expected_got_string("int64", v.as_string()));
  }
  return error(expected_got("int64", v));
}

Result<std::int32_t> int32_of_rpc(const Value& v) {
  // Wraps to the low 32 bits just as the plain reader does, so an out-of-range integer is not an
  // error here either.
  if (v.is(Kind::Int)) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int()));
  if (v.is(Kind::String)) {
    if (auto x = parse_int32(v.as_string())) return *x;
    return error(expected_got_string("int32", v.as_string()));
  }
  return error(expected_got("int32", v));
}

Result<std::int64_t> int_of_rpc(const Value& v) {
  if (v.is(Kind::Int)) return v.as_int();
  if (v.is(Kind::String)) {
    if (auto x = parse_int(v.as_string())) return *x;
    return error(expected_got_string("int", v.as_string()));
  }
  return error(expected_got("int", v));
}

Result<bool> bool_of_rpc(const Value& v) {
  if (v.is(Kind::Bool)) return v.as_bool();
  return error(expected_got("bool", v));
}

Result<double> float_of_rpc(const Value& v) {
  switch (v.kind()) {
    case Kind::Float: return v.as_float();
    case Kind::Int: return static_cast<double>(v.as_int());
    case Kind::Int32: return static_cast<double>(v.as_int32());
    case Kind::String:
      if (auto x = parse_float(v.as_string())) return *x;
      return error(expected_got_string("float", v.as_string()));
    default: return error(expected_got("float", v));
  }
}

Result<std::string> string_of_rpc(const Value& v) {
  if (v.is(Kind::String)) return v.as_string();
  return error(expected_got("string", v));
}

Result<std::string> dateTime_of_rpc(const Value& v) {
  if (v.is(Kind::DateTime)) return v.as_datetime();
  return error(expected_got("DateTime", v));
}

Result<Value> t_of_rpc(const Value& v) { return v; }

Result<Unit> unit_of_rpc(const Value& v) {
  if (v.is(Kind::Null)) return Unit{};
  return error(expected_got("unit", v));
}

Result<unsigned char> char_of_rpc(const Value& v) {
  // The qualifier is needed: argument-dependent lookup on `Value` would also find the plain
  // `int_of_rpc` in the enclosing namespace, and the call would be ambiguous.
  auto i = result_of_rpc::int_of_rpc(v);
  // The inner error is passed on as it is, so a value of the wrong kind is reported as an expected
  // "int", not a char.
  if (!i) return error(std::move(i.error()));
  if (*i < 0 || *i > 255) return error("Char out of range (" + std::to_string(*i) + ")");
  return static_cast<unsigned char>(*i);
}

}  // namespace result_of_rpc

Call call(std::string name, std::vector<Value> params) { return Call{std::move(name), std::move(params)}; }
Response success(Value v) { return Response{true, std::move(v)}; }
Response failure(Value v) { return Response{false, std::move(v)}; }

namespace {
void append_decimal(std::string& out, std::int64_t i) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so `to_chars` cannot
  // run out of room and its error code needs no test.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
}  // namespace

namespace {

// Appends the text of `v` to `out`, stopping once `out` holds more than
// `limit` bytes.
void print(std::string& out, const Value& v, std::size_t limit) {
  // Lets `out` grow to at most limit + 1 bytes, the extra byte showing that text was cut. With
  // limit 10 and "S(" already written, up to 9 bytes are added. The `min` keeps the subtraction
  // from wrapping when brackets have already pushed `out` past that size.
  auto text = [&](std::string_view s) { out.append(s.substr(0, limit + 1 - std::min(out.size(), limit + 1))); };
  // Each scalar kind except null has its own wrapper, so the integer 1 prints as I(1) and the
  // string "1" as S(1). Strings are not escaped, so the output is meant for reading and cannot be
  // parsed back reliably.
  switch (v.kind()) {
    case Kind::Int: out += "I("; append_decimal(out, v.as_int()); out += ')'; break;
    case Kind::Int32: out += "I32("; append_decimal(out, v.as_int32()); out += ')'; break;
    case Kind::Bool: out += v.as_bool() ? "B(true)" : "B(false)"; break;
    case Kind::Float: out += "F("; out += format_g(v.as_float(), 6); out += ')'; break;
    case Kind::String: out += "S("; text(v.as_string()); out += ')'; break;
    case Kind::DateTime: out += "D("; text(v.as_datetime()); out += ')'; break;
    case Kind::Enum: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_enum()) {
        // Tested before each element so that a long array is not walked to its end. Returning here
        // leaves out the closing bracket.
        if (out.size() > limit) return;
        if (!first) out += ';';
        first = false;
        print(out, e, limit);
      }
      out += ']';
      break;
    }
    case Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_dict()) {
        if (out.size() > limit) return;
        if (!first) out += ';';
        first = false;
        text(k);
        out += ':';
        print(out, e, limit);
      }
      out += '}';
      break;
    }
    case Kind::Null: out += 'N'; break;
  }
}

}  // namespace

// The limit is one below SIZE_MAX because `print` computes limit + 1, which would otherwise wrap
// to 0 and drop all string text.
void append_to_string(std::string& out, const Value& v) { print(out, v, SIZE_MAX - 1); }

// Printing stops soon after kExcerptBytes, so a huge tree is never rendered in full just to be
// shortened.
std::string excerpt(const Value& v) {
  std::string out;
  print(out, v, kExcerptBytes);
  return q4::excerpt(out);
}

std::string to_string(const Value& v) {
  std::string out;
  append_to_string(out, v);
  return out;
}

// Parameters are separated by commas, while array elements inside them use semicolons: f with 1
// and ["a","b"] gives -> f(I(1),[S(a);S(b)]).
void append_string_of_call(std::string& out, const Call& c) {
  out += "-> ";
  out += c.name;
  out += '(';
  for (std::size_t i = 0; i < c.params.size(); ++i) {
    if (i) out += ',';
    append_to_string(out, c.params[i]);
  }
  out += ')';
}

void append_string_of_response(std::string& out, const Response& r) {
  out += r.success ? "<- success(" : "<- failure(";
  append_to_string(out, r.contents);
  out += ')';
}

std::string string_of_call(const Call& c) {
  std::string out;
  append_string_of_call(out, c);
  return out;
}

std::string string_of_response(const Response& r) {
  std::string out;
  append_string_of_response(out, r);
  return out;
}

// Lowercases a bare string or the string that heads an array, leaving later elements alone:
// ["Foo","Bar"] becomes ["foo","Bar"]. Any other value comes back as an unchanged copy.
Value lowerfn(const Value& v) {
  if (v.is(Kind::String)) return Value::String(lowercase_ascii(v.as_string()));
  if (v.is(Kind::Enum) && !v.as_enum().empty() && v.as_enum().front().is(Kind::String)) {
    Enum l = v.as_enum();
    l.front() = Value::String(lowercase_ascii(l.front().as_string()));
    return Value::Enum(std::move(l));
  }
  return v;
}

// Each default whose key is not yet present is put in front, so the added
// defaults come first, the last added foremost, then the value's own members.
Value struct_extend(const Value& v, const Value& defaults) {
  if (!v.is(Kind::Dict) || !defaults.is(Kind::Dict)) return v;
  Dict added;  // in the order they were added
  const Dict& own = v.as_dict();
  // Looks through the defaults already added as well as the value's own members, so the value's
  // own entry wins over a default, and the first of two defaults with the same key wins over the
  // second.
  auto present = [&](const std::string& k) {
    for (const auto& m : added)
      if (m.first == k) return true;
    for (const auto& m : own)
      if (m.first == k) return true;
    return false;
  };
  for (const auto& m : defaults.as_dict()) {
    if (!present(m.first)) added.push_back(m);
  }
  // The reverse iterators give the order described above: defaults a, b and own member c come out
  // as b, a, c.
  Dict out(added.rbegin(), added.rend());
  out.insert(out.end(), own.begin(), own.end());
  return Value::Dict(std::move(out));
}

// Relaxed order is enough for a lone flag, but it does not make other data written before the call
// visible to a thread that sees the new setting.
void set_debug(bool on) { debug_flag.store(on, std::memory_order_relaxed); }
bool get_debug() { return debug_flag.load(std::memory_order_relaxed); }

namespace version_triple {
int compare(const Version& x, const Version& y) {
  // Compares instead of subtracting, which could overflow for distant values. The first differing
  // component decides, numerically: (1,2,0) against (1,10,0) gives -1.
  auto cmp = [](std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(std::get<0>(x), std::get<0>(y))) return c;
  if (int c = cmp(std::get<1>(x), std::get<1>(y))) return c;
  return cmp(std::get<2>(x), std::get<2>(y));
}
}  // namespace version_triple

}  // namespace q4::rpc
