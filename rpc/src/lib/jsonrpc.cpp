/*
 * Turns RPC values and JSON trees into compact JSON text, and builds requests, responses and error
 * objects from them. The writers append to one string passed down by reference: write_value walks
 * a Value, write_json walks a Json, and both recurse into containers and share the string and
 * number writers, so scalars come out alike from either. rpc_to_json and json_to_rpc convert
 * between the two trees without going through text. string_of_call takes its id from the
 * process-wide counter, so each request text uses one up.
 */
#include "rpc/src/lib/jsonrpc.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/numbers.h"

namespace q4::jsonrpc {

using rpc::Value;

namespace {

std::atomic<std::int64_t> request_id{0};

constexpr char kHex[] = "0123456789abcdef";

// `run` marks the first byte not yet copied; plain bytes are appended in one piece when an escape
// or the end is met. Bytes from 0x80 up count as plain, so UTF-8 text passes through unchanged and
// unchecked.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

void write_int(std::string& out, std::int64_t i) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars can't run out
  // of room and its error code is ignored. It writes no terminator, hence the append up to `e`.
  char buf[24];
  auto [e, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out.append(buf, e);
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
  } else {
    std::string s = format_g(d, 16);
    // Sixteen digits keep 0.1 short, but 0.30000000000000004 would shrink to 0.3, a different
    // number; 17 digits are enough for any double to read back exactly.
    if (parse_float(s) != d) s = format_g(d, 17);
    // Keeps a float from reading back as an integer: 3 becomes 3.0 and -0 becomes -0.0, while
    // 1e+20 is left alone because of its 'e' and '+'.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    out += s;
  }
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case rpc::Kind::Int: write_int(out, v.as_int()); break;
    case rpc::Kind::Int32: write_int(out, v.as_int32()); break;
    case rpc::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case rpc::Kind::Float: write_float(out, v.as_float()); break;
    case rpc::Kind::String: write_string(out, v.as_string()); break;
    // The text carries no mark of its kind, so a DateTime reads back as a String, just as an Int32
    // reads back as an Int.
    case rpc::Kind::DateTime: write_string(out, v.as_datetime()); break;
    case rpc::Kind::Enum: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_enum()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case rpc::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_dict()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      break;
    }
    case rpc::Kind::Null: out += "null"; break;
  }
}

// Declared ahead because write_json_list and write_json call each other.
void write_json(std::string& out, const Json& j);

void write_json_list(std::string& out, const std::vector<Json>& l) {
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ',';
    write_json(out, l[i]);
  }
  out += ']';
}

void write_json(std::string& out, const Json& j) {
  struct Visit {
    std::string& out;
    void operator()(const Json::Null&) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) { write_int(out, i); }
    // Written as stored, without quotes, so an integer beyond 64 bits such as 18446744073709551616
    // keeps every digit.
    void operator()(const Json::Intlit& i) { out += i.digits; }
    void operator()(double d) { write_float(out, d); }
    void operator()(const std::string& s) { write_string(out, s); }
    void operator()(const Json::Array& a) { write_json_list(out, a.elements); }
    void operator()(const Json::Tuple& t) { write_json_list(out, t.elements); }
    void operator()(const Json::Object& o) {
      out += '{';
      for (std::size_t i = 0; i < o.members.size(); ++i) {
        if (i) out += ',';
        write_string(out, o.members[i].first);
        out += ':';
        write_json(out, o.members[i].second);
      }
      out += '}';
    }
    void operator()(const Json::Variant& v) {
      out += '[';
      write_string(out, v.name);
      for (const auto& a : v.arg) {
        out += ',';
        write_json(out, a);
      }
      out += ']';
    }
  };
  std::visit(Visit{out}, j.v);
}

}  // namespace

JsonToRpcError::JsonToRpcError(Json j) : Exn("Jsonrpc.JsonToRpcError", {ExnArg::opaque()}), json_(std::move(j)) {}
Malformed_method_request::Malformed_method_request(std::string message)
    : Exn("Jsonrpc.Malformed_method_request", {ExnArg::text(std::move(message))}) {}
Malformed_method_response::Malformed_method_response(std::string message)
    : Exn("Jsonrpc.Malformed_method_response", {ExnArg::text(std::move(message))}) {}
Missing_field::Missing_field(std::string name) : Exn("Jsonrpc.Missing_field", {ExnArg::text(std::move(name))}) {}
const std::string& Missing_field::name() const noexcept { return std::get<std::string>(args()[0].value); }

// Copies the whole tree, keeping member order and duplicate names. Int32 is widened to 64 bits and
// DateTime becomes a plain string, so json_to_rpc can't restore either kind.
Json rpc_to_json(const Value& v) {
  switch (v.kind()) {
    case rpc::Kind::Int: return Json{v.as_int()};
    case rpc::Kind::Int32: return Json{std::int64_t{v.as_int32()}};
    case rpc::Kind::Bool: return Json{v.as_bool()};
    case rpc::Kind::Float: return Json{v.as_float()};
    case rpc::Kind::String: return Json{v.as_string()};
    case rpc::Kind::DateTime: return Json{v.as_datetime()};
    case rpc::Kind::Enum: {
      Json::Array a;
      a.elements.reserve(v.as_enum().size());
      for (const auto& e : v.as_enum()) a.elements.push_back(rpc_to_json(e));
      return Json{std::move(a)};
    }
    case rpc::Kind::Dict: {
      Json::Object o;
      o.members.reserve(v.as_dict().size());
      for (const auto& [k, e] : v.as_dict()) o.members.emplace_back(k, rpc_to_json(e));
      return Json{std::move(o)};
    }
    case rpc::Kind::Null: break;
  }
  // Null leaves the switch to arrive here, which also gives the function a return on every path.
  return Json{Json::Null{}};
}

Value json_to_rpc(const Json& j) {
  struct Visit {
    // Kept so that the tuple and variant cases can throw the Json node itself. Each nested call
    // has its own Visit, so the exception holds the offending inner node, not the root.
    const Json& j;
    Value operator()(const Json::Null&) { return Value::Null(); }
    Value operator()(bool b) { return Value::Bool(b); }
    Value operator()(std::int64_t i) { return Value::Int(i); }
    // The range check happens here: 9223372036854775808, one above the largest signed 64-bit
    // value, raises instead of wrapping.
    Value operator()(const Json::Intlit& i) { return Value::Int(int64_of_string(i.digits)); }
    Value operator()(double d) { return Value::Float(d); }
    Value operator()(const std::string& s) { return Value::String(s); }
    Value operator()(const Json::Array& a) {
      rpc::Enum l;
      l.reserve(a.elements.size());
      for (const auto& e : a.elements) l.push_back(json_to_rpc(e));
      return Value::Enum(std::move(l));
    }
    Value operator()(const Json::Object& o) {
      rpc::Dict d;
      d.reserve(o.members.size());
      for (const auto& [k, e] : o.members) d.emplace_back(k, json_to_rpc(e));
      return Value::Dict(std::move(d));
    }
    Value operator()(const Json::Tuple&) { throw JsonToRpcError(j); }
    Value operator()(const Json::Variant&) { throw JsonToRpcError(j); }
  };
  return std::visit(Visit{j}, j.v);
}

std::string to_string(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string json_to_string(const Json& j) {
  std::string out;
  write_json(out, j);
  return out;
}

// Appends after whatever the buffer already holds; it isn't cleared first.
void to_buffer(const Value& v, std::string& buffer) { write_value(buffer, v); }

// fetch_add returns the count before the addition, hence the + 1. Relaxed order is enough, since
// the atomic step alone keeps concurrent ids distinct and no other data is published through the
// counter.
std::int64_t next_request_id() { return request_id.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string string_of_call(const rpc::Call& c, Version version) {
  std::int64_t id = next_request_id();
  std::string out;
  out += '{';
  if (version == Version::V2) out += "\"jsonrpc\":\"2.0\",";
  out += "\"method\":";
  write_string(out, c.name);
  out += ",\"params\":";
  // In V2 a lone Dict is sent as the params object itself, the form for named arguments: {a: 1}
  // gives "params":{"a":1}, where V1 gives "params":[{"a":1}]. A Dict beside other params stays
  // inside the array, and a call without params sends [].
  if (version == Version::V2 && c.params.size() == 1 && c.params[0].is(rpc::Kind::Dict)) {
    write_value(out, c.params[0]);
  } else {
    out += '[';
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      if (i) out += ',';
      write_value(out, c.params[i]);
    }
    out += ']';
  }
  out += ",\"id\":";
  write_int(out, id);
  out += '}';
  return out;
}

// V1 carries both members, with null in the one that doesn't apply; V2 carries just the one that
// does. string_of_response writes the same members in the same order directly as text, so a change
// to either belongs in both.
Value json_of_response(const rpc::Response& r, Version version, const Value& id) {
  rpc::Dict d;
  if (version == Version::V1) {
    d.emplace_back("result", r.success ? r.contents : Value::Null());
    d.emplace_back("error", r.success ? Value::Null() : r.contents);
  } else {
    d.emplace_back("jsonrpc", Value::String("2.0"));
    d.emplace_back(r.success ? "result" : "error", r.contents);
  }
  d.emplace_back("id", id);
  return Value::Dict(std::move(d));
}

Value json_of_error_object(std::int64_t code, std::string message, const std::optional<Value>& data) {
  rpc::Dict d{{"code", Value::Int(code)}, {"message", Value::String(std::move(message))}};
  // An absent `data` leaves the member out, whereas a present Null value is written as
  // "data":null.
  if (data) d.emplace_back("data", *data);
  return Value::Dict(std::move(d));
}

// Writes the contents straight from `r`, without first copying them into a Dict as
// json_of_response does.
std::string string_of_response(const rpc::Response& r, const Value& id, Version version) {
  std::string out;
  out += '{';
  if (version == Version::V1) {
    out += "\"result\":";
    if (r.success) write_value(out, r.contents); else out += "null";
    out += ",\"error\":";
    if (r.success) out += "null"; else write_value(out, r.contents);
  } else {
    out += r.success ? "\"jsonrpc\":\"2.0\",\"result\":" : "\"jsonrpc\":\"2.0\",\"error\":";
    write_value(out, r.contents);
  }
  out += ",\"id\":";
  write_value(out, id);
  out += '}';
  return out;
}

// A linear scan, so with duplicate names the earliest wins. The pointer leads into `d` and holds
// only while `d` is alive and unmodified; null means no such member.
const Value* get_opt(std::string_view name, const rpc::Dict& d) {
  for (const auto& [k, v] : d)
    if (k == name) return &v;
  return nullptr;
}

const Value& get(std::string_view name, const rpc::Dict& d) {
  if (const Value* v = get_opt(name, d)) return *v;
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  if (rpc::get_debug()) std::fprintf(stderr, "%.*s was not found in the dictionary\n", int(name.size()), name.data());
  // The exception takes its own copy of the name, as the viewed text may be gone by the time it is
  // caught.
  throw Missing_field(std::string(name));
}

}  // namespace q4::jsonrpc
