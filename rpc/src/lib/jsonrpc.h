// JSON text for RPC values, and JSON-RPC 1.0/2.0 requests and responses.
//
// Writing: compact JSON, no whitespace; objects keep member order and
// duplicates; strings escape '"', '\\', \b \f \n \r \t, other bytes below 0x20
// and 0x7F as \u00xx, and copy every other byte; floats use "%.16g" when that
// reads back to the same number, else "%.17g", with ".0" added to texts made
// only of digits and '-'; NaN, Infinity and -Infinity are bare words.
//
// Reading: one JSON value, strict (only whitespace may follow) or not (what
// follows the first value is ignored). Blank input raises
// Json_parse_error("Blank input data"); any syntax error, and nesting deeper
// than `kMaxDepth`, raises Json_parse_error. Integer literals outside the
// signed 64-bit range, however many digits they have, raise
// Failure("Int64.of_string") once the text parsed (`from_string` keeps them
// as `Intlit`).
//
// Every function is safe to call from any thread; the request-id counter is
// the only shared state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "rpc/src/lib/rpc.h"

namespace q4::jsonrpc {

// Arrays and objects nested deeper than this are refused by the readers.
inline constexpr int kMaxDepth = 512;

// A JSON value as the reader yields it. `Intlit` holds the digits of an
// integer too large for 64 bits; `Tuple` and `Variant` have no value form.
struct Json;
struct JsonMember;
struct Json {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Intlit {
    std::string digits;
    bool operator==(const Intlit&) const;
  };
  struct Array {
    std::vector<Json> elements;
    bool operator==(const Array&) const;
  };
  struct Object {
    std::vector<JsonMember> members;
    bool operator==(const Object&) const;
  };
  struct Tuple {
    std::vector<Json> elements;
    bool operator==(const Tuple&) const;
  };
  struct Variant {
    std::string name;
    std::vector<Json> arg;  // empty or one element
    bool operator==(const Variant&) const;
  };
  std::variant<Null, bool, std::int64_t, Intlit, double, std::string, Array, Object, Tuple, Variant> v;
  bool operator==(const Json&) const;
};
struct JsonMember {
  std::string first;
  Json second;
  bool operator==(const JsonMember&) const = default;
};

enum class Version { V1, V2 };

// The JSON value that has no value form; text "Jsonrpc.JsonToRpcError(_)".
class JsonToRpcError : public Exn {
 public:
  explicit JsonToRpcError(Json j);
  const Json& json() const noexcept { return json_; }

 private:
  Json json_;
};
class Malformed_method_request : public Exn {
 public:
  explicit Malformed_method_request(std::string message);
};
class Malformed_method_response : public Exn {
 public:
  explicit Malformed_method_response(std::string message);
};
class Missing_field : public Exn {
 public:
  explicit Missing_field(std::string name);
  const std::string& name() const noexcept;
};

Json rpc_to_json(const rpc::Value& v);
// Raises JsonToRpcError for tuples and variants, Failure("Int64.of_string")
// for an integer literal outside the signed 64-bit range.
rpc::Value json_to_rpc(const Json& j);

std::string to_string(const rpc::Value& v);
// Compact text of a JSON value; tuples print as arrays, variants as
// ["name"] or ["name",arg].
std::string json_to_string(const Json& j);
template <class F>
auto to_fct(const rpc::Value& v, F&& f) {
  return f(jsonrpc::to_string(v));
}
void to_buffer(const rpc::Value& v, std::string& buffer);
template <class Empty, class Append>
auto to_a(Empty&& empty, Append&& append, const rpc::Value& v) {
  auto target = empty();
  append(target, jsonrpc::to_string(v));
  return target;
}

// `file` and `line` only shape the parse-error messages.
Json from_string(std::string_view text, bool strict = true, std::string_view file = {}, int line = 1);
rpc::Value of_string(std::string_view text, bool strict = true);
// Gathers characters until `next_char` gives none, then reads them strictly.
rpc::Value of_a(const std::function<std::optional<char>()>& next_char);

// Adds one to the process-wide counter (first id 1) and returns it.
std::int64_t next_request_id();

std::string string_of_call(const rpc::Call& c, Version version = Version::V1);
rpc::Value json_of_response(const rpc::Response& r, Version version, const rpc::Value& id = rpc::Value::Int(0));
rpc::Value json_of_error_object(std::int64_t code, std::string message,
                                const std::optional<rpc::Value>& data = std::nullopt);
std::string string_of_response(const rpc::Response& r, const rpc::Value& id = rpc::Value::Int(0),
                               Version version = Version::V1);
template <class Empty, class Append>
auto a_of_response(Empty&& empty, Append&& append, const rpc::Response& r, const rpc::Value& id = rpc::Value::Int(0),
                   Version version = Version::V1) {
  auto target = empty();
  append(target, string_of_response(r, id, version));
  return target;
}

// The value of the first member named `name`. `get` raises Missing_field
// (after a line on stderr when the debug flag is set).
const rpc::Value* get_opt(std::string_view name, const rpc::Dict& d);
const rpc::Value& get(std::string_view name, const rpc::Dict& d);

// Raises Malformed_method_request; parse errors and Failure pass through.
std::tuple<Version, rpc::Value, rpc::Call> version_id_and_call_of_string(std::string_view text);
rpc::Call call_of_string(std::string_view text);

// Raises Malformed_method_response; other errors of `extract` pass through.
rpc::Response get_response(const std::function<rpc::Value()>& extract);
rpc::Response response_of_string(std::string_view text, bool strict = true);
// Reads `in` to its end, then as response_of_string (strict).
rpc::Response response_of_in_channel(std::FILE* in);

}  // namespace q4::jsonrpc
