/*
 * Converts between RPC values and C++ objects reached through untyped pointers, with tables
 * supplying the layout and the per-type functions. Containers are walked by byte stride and each
 * element goes to its Type. Records are decoded in two passes: members are first matched to
 * fields, then the fields are decoded, with defaults standing in for missing members. Enumerations
 * are matched by wire name. The scalar codecs at the end are the leaves that the other tables
 * point to.
 */
#include "sarn-types/api/tables.h"

#include <array>
#include <string>
#include <vector>

#include "base/exn.h"
#include "base/numbers.h"
#include "sarn-types/api/codec.h"
#include "sarn-types/api/value.h"

namespace q4::api {

namespace codec {
namespace {

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because the loop indexes b by the length of a. Bytes outside A to Z
// compare unchanged.
bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

[[noreturn]] void fail_expecting(const char* kind, const rpc::Value& v) {
  failwith(std::string("Expecting Rpc.") + kind + ", but found '" + rpc::excerpt(v) + "'");
}

// The field whose key is `key`, or fields.size().
std::size_t find_field(const Record& r, std::string_view key) {
  // Binary search over by_key, which holds field indices and not keys. It works only while by_key
  // is sorted in the order of string_view's operator<; a table out of order would make present
  // keys look unknown.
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
    // With fields a, b, c and members a, x, b, the member a matches at 0 and moves next to 1. The
    // unknown x leaves next alone, so b matches at once without a search.
    const std::size_t i = next < n && r.fields[next].key == key ? next : find_field(r, key);
    if (i == n) continue;
    // A slot is filled once, so a repeated key keeps its first value. The pointers refer into
    // members, which must outlive the second pass.
    if (!found[i]) found[i] = &value;
    next = i + 1;
  }
  std::span<const rpc::Value> defaults;
  // The index is unsigned, so it is tested before it is decremented: the body sees n-1 down to 0,
  // and n = 0 skips the loop.
  for (std::size_t i = n; i-- > 0;) {
    const Field& f = r.fields[i];
    const rpc::Value* v = found[i];
    if (!v) {
      if (f.absent == kOptional) continue;
      if (f.absent == kRequired) failwith("Field " + std::string(f.key) + " not present in rpc");
      // Defaults are fetched when the first missing field needs one, so a record received with
      // nothing missing never causes them to be built.
      if (defaults.empty()) defaults = r.defaults();
      v = &defaults[static_cast<std::size_t>(f.absent)];
    }
    // For an optional field, value() creates the contained object. It must therefore run only once
    // there is something to decode; absent ones were skipped above and stay empty.
    f.codec->decode(*v, f.value(record));
  }
}

// Builds the value that starts at list[i] and moves i past it.
rpc::Value build_default(std::span<const Default> list, std::size_t& i) {
  // The index is shared by the whole recursion. Consuming the entry here leaves i at the first
  // child, and each child call leaves it at the next sibling.
  const Default& d = list[i++];
  switch (d.kind) {
    case rpc::Kind::String: return rpc::Value::String(std::string(d.text));
    case rpc::Kind::DateTime: return rpc::Value::DateTime(std::string(d.text));
    case rpc::Kind::Int: return rpc::Value::Int(d.n);
    case rpc::Kind::Float: return rpc::Value::Float(d.f);
    case rpc::Kind::Bool: return rpc::Value::Bool(d.n != 0);
    case rpc::Kind::Enum: {
      rpc::Enum items;
      for (std::int64_t k = 0; k < d.n; ++k) items.push_back(build_default(list, i));
      return rpc::Value::Enum(std::move(items));
    }
    case rpc::Kind::Dict: {
      rpc::Dict members;
      for (std::int64_t k = 0; k < d.n; ++k) {
        // The key is copied before the recursive call, since that call moves i past this item and
        // list[i] would then be another entry.
        std::string key(list[i].key);
        members.emplace_back(std::move(key), build_default(list, i));
      }
      return rpc::Value::Dict(std::move(members));
    }
    default: return rpc::Value::Null();
  }
}

template <class T, auto Dec>
void decode_scalar(const rpc::Value& v, void* x) {
  *static_cast<T*>(x) = Dec(v);
}
// Enc is a template argument, so each instance is a plain function whose signature fits the
// pointer in Type.
template <class T, auto Enc>
rpc::Value encode_scalar(const void* x) {
  return Enc(*static_cast<const T*>(x));
}

void decode_text_key(const std::string& key, void* x) { *static_cast<std::string*>(x) = key; }
std::string encode_text_key(const void* x) { return *static_cast<const std::string*>(x); }
void decode_int64_key(const std::string& key, void* x) { *static_cast<std::int64_t*>(x) = int64_of_string(key); }
std::string encode_int64_key(const void* x) { return std::to_string(*static_cast<const std::int64_t*>(x)); }

}  // namespace

rpc::Value encode_text(const std::string& s) { return rpc::Value::String(s); }

void decode_text(const rpc::Value& v, std::string& out) {
  // The call is made for its failure message; as_string below is reached with a String.
  if (!v.is(rpc::Kind::String)) (void)rpc::string_of_rpc(v);  // throws the value model's Failure
  out = v.as_string();
}

std::size_t set_length(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Enum)) fail_expecting("Enum", v);
  return v.as_enum().size();
}

// The caller must have sized the storage with set_length, as nothing here checks how many elements
// fit. That call also establishes that v is an Enum.
void decode_elements(const rpc::Value& v, void* data, std::size_t size, const Type& elem) {
  auto* out = static_cast<char*>(data);
  for (const auto& x : v.as_enum()) {
    elem.decode(x, out);
    out += size;
  }
}

rpc::Value encode_elements(const void* data, std::size_t n, std::size_t size, const Type& elem) {
  rpc::Enum out;
  out.reserve(n);
  const auto* in = static_cast<const char*>(data);
  for (std::size_t i = 0; i < n; ++i, in += size) out.push_back(elem.encode(in));
  return rpc::Value::Enum(std::move(out));
}

const rpc::Value* option_element(const rpc::Value& v) {
  if (v.is(rpc::Kind::Enum)) {
    const auto& l = v.as_enum();
    if (l.empty()) return nullptr;
    if (l.size() == 1) return &l.front();
  }
  // Reached by values that are not an Enum and by an Enum of two or more elements.
  fail_expecting("Enum", v);
}

rpc::Value encode_option(const void* x, const Type& elem) {
  rpc::Enum out;
  if (x) out.push_back(elem.encode(x));
  return rpc::Value::Enum(std::move(out));
}

std::size_t map_length(const rpc::Value& v, MapRule rule) {
  if (!v.is(rpc::Kind::Dict)) {
    if (rule == MapRule::Unmarshalling) failwith("Unmarshalling error");
    fail_expecting("Dict", v);
  }
  return v.as_dict().size();
}

void decode_entries(const rpc::Value& v, void* first, void* second, std::size_t stride, const Type& key,
                    const Type& value) {
  auto* k = static_cast<char*>(first);
  auto* x = static_cast<char*>(second);
  for (const auto& [text, member] : v.as_dict()) {
    // Decoding the value first decides which failure is reported when both the value and the key
    // of an entry are bad.
    value.decode(member, x);
    if (key.decode_key)
      key.decode_key(text, k);
    else
      key.decode(rpc::Value::String(text), k);
    // Both pointers move by the size of a whole pair, since keys and values lie interleaved in one
    // array.
    k += stride;
    x += stride;
  }
}

rpc::Value encode_entries(const void* first, const void* second, std::size_t stride, std::size_t n, const Type& key,
                          const Type& value) {
  rpc::Dict out;
  out.reserve(n);
  const auto* k = static_cast<const char*>(first);
  const auto* x = static_cast<const char*>(second);
  for (std::size_t i = 0; i < n; ++i, k += stride, x += stride) {
    std::string text;
    if (key.encode_key) {
      text = key.encode_key(k);
    } else {
      // The text of the String the key's encoder gives.
      rpc::Value s = key.encode(k);
      // A map key has to be text, so a key type without encode_key must encode to a String.
      if (!s.is(rpc::Kind::String)) failwith("Marshalling error");
      text = s.as_string();
    }
    out.emplace_back(std::move(text), value.encode(x));
  }
  return rpc::Value::Dict(std::move(out));
}

rpc::Value encode_enum(const Enum& e, std::size_t i) { return rpc::Value::String(std::string(e.wire[i])); }

std::size_t decode_enum(const Enum& e, const rpc::Value& v) {
  const bool exact = !e.exact_failure.empty();
  if (v.is(rpc::Kind::String)) {
    const std::string& s = v.as_string();
    // The first matching name wins. Under the folded rule "HALT" matches a wire name "halt"; under
    // the exact rule it does not.
    for (std::size_t i = 0; i < e.wire.size(); ++i)
      if (exact ? s == e.wire[i] : equal_folded(s, e.wire[i])) return i;
  }
  failwith(exact ? std::string(e.exact_failure) : "Unknown tag/contents");
}

const std::vector<rpc::Value>* build_defaults(std::span<const Default> list) {
  auto* values = new std::vector<rpc::Value>;
  // The step is inside build_default, so one pass consumes a whole value with its children. The
  // entries Enum with n = 2, Int 1, Int 2, Bool 1 give two values, and Field::absent counts these
  // values, not the entries.
  for (std::size_t i = 0; i < list.size();) values->push_back(build_default(list, i));
  return values;
}

rpc::Value encode_record(const Record& r, const void* record) {
  rpc::Dict out;
  out.reserve(r.fields.size());
  for (const Field& f : r.fields)
    if (const void* x = f.get(record)) out.emplace_back(std::string(f.key), f.codec->encode(x));
  return rpc::Value::Dict(std::move(out));
}

void decode_record(const Record& r, const rpc::Value& v, void* record) {
  on_dict(
      [&](const rpc::Dict& members) {
        // Records of up to 256 fields avoid a heap allocation. Both arrays start out all null,
        // which decode_fields reads as "no member seen".
        constexpr std::size_t kOnStack = 256;
        if (r.fields.size() <= kOnStack) {
          std::array<const rpc::Value*, kOnStack> found{};
          decode_fields(r, members, found.data(), record);
        } else {
          std::vector<const rpc::Value*> found(r.fields.size());
          decode_fields(r, members, found.data(), record);
        }
      },
      v);
}

}  // namespace codec

// All constant-initialised: no code runs before main.
namespace {
constexpr codec::Type kText{&codec::decode_scalar<std::string, rpc::string_of_rpc>,
                            &codec::encode_scalar<std::string, rpc::rpc_of_string>, &codec::decode_text_key,
                            &codec::encode_text_key};
}  // namespace
// These constants have external linkage only because the header declares them extern first; a
// const at namespace scope is otherwise local to its file.
const codec::Type string_codec = kText;
const codec::Type ref_codec = kText;
const codec::Type int64_codec{&codec::decode_scalar<std::int64_t, rpc::int64_of_rpc>,
                              &codec::encode_scalar<std::int64_t, rpc::rpc_of_int64>, &codec::decode_int64_key,
                              &codec::encode_int64_key};
// The key functions are left null here, so encode_entries and decode_entries would use the general
// pair for such a key.
const codec::Type float_codec{&codec::decode_scalar<double, rpc::float_of_rpc>,
                              &codec::encode_scalar<double, rpc::rpc_of_float>};
const codec::Type bool_codec{&codec::decode_scalar<bool, rpc::bool_of_rpc>,
                             &codec::encode_scalar<bool, rpc::rpc_of_bool>};
const codec::Type datetime_codec{&codec::decode_scalar<datetime, datetime_of_rpc>,
                                 &codec::encode_scalar<datetime, rpc_of_datetime>};

}  // namespace q4::api
