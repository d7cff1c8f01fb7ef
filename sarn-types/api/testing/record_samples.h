// Sample values for any type of the data model, built from the generated
// tables alone: for tests that must cover every record without knowing its
// fields; edits of record Dicts; and a record's converters as a table row.
// Test-only; the sample makers throw std::logic_error for a type name the
// tables do not know.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/catalogue.h"
#include "sarn-types/api/tables.h"

namespace q4::api::testing {

namespace samples_detail {

inline bool is_class(std::string_view name) {
  for (auto c : catalogue::classes())
    if (c == name) return true;
  return false;
}

inline const codec::Enum* enumeration(std::string_view name) {
  for (const auto& e : catalogue::enumerations())
    if (e.table->name == name) return e.table;
  return nullptr;
}

inline const codec::Record* record(std::string_view name) {
  for (const auto* r : catalogue::records())
    if (r->name == name) return r;
  return nullptr;
}

inline const catalogue::Container* container(std::string_view name) {
  for (const auto& c : catalogue::containers())
    if (c.name == name) return &c;
  return nullptr;
}

inline bool known(std::string_view t) {
  return t == "string" || t == "int64" || t == "float" || t == "bool" || t == "datetime" ||
         (t.starts_with("ref_") && is_class(t.substr(4))) || enumeration(t) || record(t) || container(t);
}

[[noreturn]] inline void unknown(std::string_view t) {
  throw std::logic_error("no sample for type '" + std::string(t) + "'");
}

}  // namespace samples_detail

// A value of the type named `type` (a schema type name) as it travels.
// Different salts give different values of texts, numbers, references and
// (where they have several wire names) enumerations; sets, lists and maps
// hold two items, options one. Integers are out of the 32-bit range,
// positive for odd salts and negative for even ones (map keys too).
inline rpc::Value sample_of(std::string_view type, int salt);

// A Dict of every field of `r` in declaration order, optional fields
// included, each holding a sample unlike the field's default; texts, numbers
// and references differ from field to field.
inline rpc::Value sample_record(const codec::Record& r) {
  rpc::Dict d;
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    std::string_view type = f.type;
    if (type.ends_with(" option")) type.remove_suffix(7);
    int salt = static_cast<int>(11 * i + 1);  // odd and even in turn
    rpc::Value v = sample_of(type, salt);
    for (int tries = 0; f.absent >= 0 && v == r.defaults()[f.absent]; ++tries) {
      if (tries == 3) throw std::logic_error("no sample unlike the default of " + std::string(f.key));
      v = sample_of(type, ++salt);
    }
    d.emplace_back(std::string(f.key), std::move(v));
  }
  return rpc::Value::Dict(std::move(d));
}

// The text a value of a map's key type travels as.
inline std::string sample_key(std::string_view type, int salt) {
  rpc::Value v = sample_of(type, salt);
  if (v.kind() == rpc::Kind::Int) return std::to_string(v.as_int());
  return v.as_string();
}

inline rpc::Value sample_of(std::string_view type, int salt) {
  using namespace samples_detail;
  using rpc::Value;
  const std::string n = std::to_string(salt);
  if (type == "string") return Value::String("text " + n);
  if (type == "int64") {
    const std::int64_t big = (std::int64_t{1} << 40) + 1000003 * std::int64_t{salt};
    return Value::Int(salt % 2 == 1 ? big : -big);
  }
  if (type == "float") return Value::Float(0.25 + salt);
  if (type == "bool") return Value::Bool(salt % 2 == 1);
  if (type == "datetime") return Value::DateTime("2024" + std::to_string(1000 + salt % 9000) + "T01:02:03Z");
  if (type.starts_with("ref_") && is_class(type.substr(4))) return Value::String("OpaqueRef:" + n);
  if (const auto* e = enumeration(type)) return Value::String(std::string(e->wire[salt % e->wire.size()]));
  if (const auto* r = record(type)) return sample_record(*r);
  const auto* c = container(type);
  if (!c) unknown(type);
  const auto suffix = [&](std::string_view s) { return type.substr(0, type.size() - s.size()); };
  switch (c->kind) {
    case catalogue::Kind::Set:
      return Value::Enum({sample_of(suffix("_set"), salt), sample_of(suffix("_set"), salt + 1)});
    case catalogue::Kind::List:
      return Value::Enum({sample_of(suffix("_list"), salt), sample_of(suffix("_list"), salt + 1)});
    case catalogue::Kind::Option:
      return Value::Enum({sample_of(suffix("_option"), salt)});
    case catalogue::Kind::Map: {
      // The one split of "<key>_to_<value>" into two known types.
      const std::string_view inner = suffix("_map");
      for (std::size_t at = inner.find("_to_"); at != std::string_view::npos; at = inner.find("_to_", at + 1)) {
        const auto k = inner.substr(0, at), v = inner.substr(at + 4);
        if (known(k) && known(v))
          return Value::Dict(
              {{sample_key(k, salt), sample_of(v, salt)}, {sample_key(k, salt + 1), sample_of(v, salt + 1)}});
      }
      unknown(type);
    }
  }
  unknown(type);
}

// `v` with every Int, at any depth, replaced by a String of its decimal text:
// the form in which XML-RPC peers send 64-bit integers.
inline rpc::Value ints_as_strings(const rpc::Value& v) {
  switch (v.kind()) {
    case rpc::Kind::Int:
      return rpc::Value::String(std::to_string(v.as_int()));
    case rpc::Kind::Enum: {
      rpc::Enum out;
      for (const auto& x : v.as_enum()) out.push_back(ints_as_strings(x));
      return rpc::Value::Enum(std::move(out));
    }
    case rpc::Kind::Dict: {
      rpc::Dict out;
      for (const auto& [k, x] : v.as_dict()) out.emplace_back(k, ints_as_strings(x));
      return rpc::Value::Dict(std::move(out));
    }
    default:
      return v;
  }
}

// The Dict `d` with the members given replacing the first of the same key,
// or joining it at the end.
inline rpc::Value with(rpc::Value d, const rpc::Dict& changes) {
  auto& members = d.as_dict();
  for (const rpc::Member& change : changes) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const rpc::Member& m) { return m.first == change.first; });
    if (it != members.end())
      it->second = change.second;
    else
      members.push_back(change);
  }
  return d;
}

// The Dict `d` without any member of the keys given.
inline rpc::Value without(rpc::Value d, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) std::erase_if(d.as_dict(), [&](const rpc::Member& m) { return m.first == k; });
  return d;
}

// The first member of the Dict `d` with the key given, or null.
inline const rpc::Value* member(const rpc::Value& d, std::string_view key) {
  for (const auto& [k, v] : d.as_dict())
    if (k == key) return &v;
  return nullptr;
}

// The required fields of `r` only, with the samples of sample_record, and
// the members given replacing or joining them.
inline rpc::Value required_only(const codec::Record& r, const rpc::Dict& changes = {}) {
  const rpc::Value full = sample_record(r);
  rpc::Dict d;
  for (const auto& f : r.fields)
    if (f.absent == codec::kRequired) d.emplace_back(std::string(f.key), *member(full, f.key));
  return with(rpc::Value::Dict(std::move(d)), changes);
}

// Decodes with a record's decoder and encodes the result again; `R` is the
// record type, `Dec` and `Enc` its converters (or a map's). Rows of record
// tables use it through Q4_RECORD_CODEC and Q4_RECORD_CONVERTERS.
template <class R, R (*Dec)(const rpc::Value&), rpc::Value (*Enc)(const R&)>
rpc::Value reencode(const rpc::Value& v) {
  return Enc(Dec(v));
}

struct RecordCodec {
  const codec::Record* table;
  rpc::Value (*reencode)(const rpc::Value& v);
};

// A record's codec beside the converters of its map from references of its
// class (`cls`, as the row names it).
struct RecordConverters {
  RecordCodec record;
  std::string_view cls;
  rpc::Value (*reencode_map)(const rpc::Value& v);
};

}  // namespace q4::api::testing

// The table and re-encoder of the record type `r` (e.g. task_t), inside
// namespace q4::api.
#define Q4_RECORD_CODEC(r) \
  ::q4::api::testing::RecordCodec { &r##_record, &::q4::api::testing::reencode<r, &r##_of_rpc, &rpc_of_##r> }

// The same with the re-encoder of ref_<c>_to_<r>_map, for the record `r` of
// the class `c` (e.g. VM, vM_t).
#define Q4_RECORD_CONVERTERS(c, r)                                                            \
  ::q4::api::testing::RecordConverters {                                                      \
    Q4_RECORD_CODEC(r), #c,                                                                   \
        &::q4::api::testing::reencode<ref_##c##_to_##r##_map, &ref_##c##_to_##r##_map_of_rpc, \
                                      &rpc_of_ref_##c##_to_##r##_map>                         \
  }
