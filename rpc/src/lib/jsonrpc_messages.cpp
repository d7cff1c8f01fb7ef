// The JSON-RPC request and response readers.
#include <cstdio>
#include <string>

#include "base/strings.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::jsonrpc {

using rpc::Kind;
using rpc::Value;

namespace {

// Because the two helpers never return, the readers below go on after a check knowing it held, and
// a catch block can end in one without a return.
[[noreturn]] void bad_request(const std::string& msg) { throw Malformed_method_request(msg); }
[[noreturn]] void bad_response(const std::string& msg) { throw Malformed_method_response(msg); }

// Only integer and string ids pass, so a null or float id is refused in requests and responses
// alike.
bool is_id(const Value& v) { return v.is(Kind::Int) || v.is(Kind::String); }

std::tuple<Version, Value, rpc::Call> read_request(std::string_view text) {
  Value body = of_string(text, true);
  if (!body.is(Kind::Dict)) bad_request("Invalid request body");
  const rpc::Dict& d = body.as_dict();
  const Value& method = get("method", d);
  if (!method.is(Kind::String)) bad_request("Invalid field 'method' in request body");
  Version version = Version::V1;
  // A body without this member is read as V1. When it is present it must be the string "2.0", so
  // "1.0" is an error, not a way to ask for V1.
  if (const Value* j = get_opt("jsonrpc", d)) {
    if (!j->is(Kind::String) || j->as_string() != "2.0") bad_request("Invalid field 'jsonrpc' in request body");
    version = Version::V2;
  }
  // `p` can be null only for V2, where parameters may be left out. V2 also accepts a dict, which
  // V1 refuses.
  const Value* p = version == Version::V1 ? &get("params", d) : get_opt("params", d);
  if (p && !p->is(Kind::Enum) && !(version == Version::V2 && p->is(Kind::Dict))) {
    bad_request("Invalid field 'params' in request body");
  }
  const Value& id = get("id", d);
  if (!is_id(id)) bad_request("Invalid field 'id' in request body");
  // The body is ours: its parameters are moved out rather than copied.
  std::vector<Value> params;
  // An array gives one parameter per element, while a dict becomes a single parameter: {"a":1}
  // yields a vector of one dict. Absent parameters leave the vector empty.
  if (p) {
    Value& owned = const_cast<Value&>(*p);
    if (owned.is(Kind::Enum))
      params = std::move(owned.as_enum());
    else
      params.push_back(std::move(owned));
  }
  return {version, id, rpc::Call{method.as_string(), std::move(params)}};
}

std::string both_message(const Value& result, const Value& error) {
  return "<result=" + rpc::excerpt(result) + "><error=" + rpc::excerpt(error) + ">";
}

// The result or error is moved out of the answer, never copied.
rpc::Response read_response(Value v) {
  if (!v.is(Kind::Dict)) bad_response("<response_of_stream(" + excerpt(jsonrpc::to_string(v)) + ")>");
  rpc::Dict& d = v.as_dict();
  // The lambda returns by value, so the member is moved into the result and left hollow in `v`.
  // Call it only on the way out.
  auto take = [](const Value& x) { return std::move(const_cast<Value&>(x)); };
  if (!is_id(get("id", d))) bad_response("id");
  bool v2 = false;
  if (const Value* j = get_opt("jsonrpc", d)) {
    if (!j->is(Kind::String) || j->as_string() != "2.0") bad_response("jsonrpc");
    v2 = true;
  }
  // Without a "jsonrpc" member both fields are looked up with `get`, and null marks the unused
  // one. The error is tested first, so two nulls count as a success holding null.
  if (!v2) {
    const Value& result = get("result", d);
    const Value& error = get("error", d);
    if (error.is(Kind::Null)) return rpc::success(take(result));
    if (result.is(Kind::Null)) return rpc::failure(take(error));
    bad_response(both_message(result, error));
  }
  // Here presence decides, not null: {"result":null} is a success, but a result beside
  // "error":null is refused.
  const Value* result = get_opt("result", d);
  const Value* error = get_opt("error", d);
  if (result && !error) return rpc::success(take(*result));
  if (result && error) bad_response(both_message(*result, *error));
  if (!error) bad_response("neither <result> nor <error> was found");
  if (!error->is(Kind::Dict)) bad_response("Error object");
  if (!get("code", error->as_dict()).is(Kind::Int)) bad_response("Error code");
  if (!get("message", error->as_dict()).is(Kind::String)) bad_response("Error message");
  // The whole error object becomes the contents, so members besides code and message are kept.
  return rpc::failure(take(*error));
}

}  // namespace

std::tuple<Version, Value, rpc::Call> version_id_and_call_of_string(std::string_view text) {
  try {
    return read_request(text);
  } catch (const Missing_field& e) {
    bad_request("Required field " + e.name() + " is missing");
  } catch (const JsonToRpcError& e) {
    bad_request("Unable to parse " + json_to_string(e.json()));
  }
}

rpc::Call call_of_string(std::string_view text) { return std::get<2>(version_id_and_call_of_string(text)); }

// `extract` runs inside the try, so the two exception types are translated when parsing throws
// them too.
rpc::Response get_response(const std::function<Value()>& extract) {
  try {
    return read_response(extract());
  } catch (const Missing_field& e) {
    bad_response("<" + e.name() + " was not found>");
  } catch (const JsonToRpcError& e) {
    bad_response("<unable to parse " + json_to_string(e.json()) + ">");
  }
}

rpc::Response response_of_string(std::string_view text, bool strict) {
  return get_response([&] { return of_string(text, strict); });
}

// Reads until `fread` yields nothing and only then parses, so the sender must end the stream. `in`
// is left open for the caller.
rpc::Response response_of_in_channel(std::FILE* in) {
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  return response_of_string(text, true);
}

}  // namespace q4::jsonrpc
