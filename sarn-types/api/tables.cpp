#include "sarn-types/api/tables.h"

#include <array>
#include <string>
#include <vector>

#include "base/exn.h"
#include "base/numbers.h"
#include "sarn-types/api/codec.h"

namespace q4::api::codec {
namespace {

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The field whose key is `key`, or fields.size().
std::size_t find_field(const Record& r, std::string_view key) {
  std::size_t lo = 0;
  std::size_t hi = r.by_key.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t i = r.by_key[mid];
    const std::string_view k = r.fields[i].key;
    if (k == key) return i;
    if (k < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return r.fields.size();
}

void decode_fields(const Record& r, const rpc::Dict& members, const rpc::Value** found, void* record) {
  const std::size_t n = r.fields.size();
  // Members usually come in declaration order: try the field after the last
  // one matched before searching.
  std::size_t next = 0;
  for (const auto& [key, value] : members) {
    const std::size_t i = next < n && r.fields[next].key == key ? next : find_field(r, key);
    if (i == n) continue;
    if (!found[i]) found[i] = &value;
    next = i + 1;
  }
  std::span<const rpc::Value> defaults;
  for (std::size_t i = n; i-- > 0;) {
    const Field& f = r.fields[i];
    const rpc::Value* v = found[i];
    if (!v) {
      if (f.absent == kOptional) continue;
      if (f.absent == kRequired) failwith("Field " + std::string(f.key) + " not present in rpc");
      if (defaults.empty()) defaults = r.defaults();
      v = &defaults[static_cast<std::size_t>(f.absent)];
    }
    f.decode(*v, record);
  }
}

}  // namespace

void fail_expecting_enum(const rpc::Value& v) { failwith("Expecting Rpc.Enum, but found '" + rpc::to_string(v) + "'"); }

void fail_expecting_dict(const rpc::Value& v) { failwith("Expecting Rpc.Dict, but found '" + rpc::to_string(v) + "'"); }

void fail_unmarshalling() { failwith("Unmarshalling error"); }

std::int64_t int64_of_key(const std::string& key) { return int64_of_string(key); }

std::string key_of_enum_value(const rpc::Value& v) {
  if (!v.is(rpc::Kind::String)) failwith("Marshalling error");
  return v.as_string();
}

rpc::Value encode_enum(const Enum& e, std::size_t i) { return rpc::Value::String(std::string(e.wire[i])); }

std::size_t decode_enum(const Enum& e, const rpc::Value& v) {
  const bool exact = !e.exact_failure.empty();
  if (v.is(rpc::Kind::String)) {
    const std::string& s = v.as_string();
    for (std::size_t i = 0; i < e.wire.size(); ++i)
      if (exact ? s == e.wire[i] : equal_folded(s, e.wire[i])) return i;
  }
  failwith(exact ? std::string(e.exact_failure) : "Unknown tag/contents");
}

rpc::Value encode_record(const Record& r, const void* record) {
  rpc::Dict out;
  out.reserve(r.fields.size());
  for (const Field& f : r.fields) f.encode(record, f.key, out);
  return rpc::Value::Dict(std::move(out));
}

void decode_record(const Record& r, const rpc::Value& v, void* record) {
  if (!v.is(rpc::Kind::Dict)) failwith("Expected Dictionary");
  constexpr std::size_t kOnStack = 256;
  if (r.fields.size() <= kOnStack) {
    std::array<const rpc::Value*, kOnStack> found{};
    decode_fields(r, v.as_dict(), found.data(), record);
  } else {
    std::vector<const rpc::Value*> found(r.fields.size());
    decode_fields(r, v.as_dict(), found.data(), record);
  }
}

}  // namespace q4::api::codec
