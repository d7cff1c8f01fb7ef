// The tables that the generated data model hands to the generic rules, and
// those rules.
//
// The generator (tools/apigen) writes, as constant data, one `Type` per type
// of the data model, one `Enum` per enumeration and one `Record` per class
// record; the converters it writes are one-line calls of the functions below,
// which do all the work over untyped pointers and are compiled once. Every
// decoder throws q4::Failure with the documented message and leaves nothing
// behind: a value is decoded whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/src/lib/rpc.h"

namespace q4::api::codec {

// How the values of one type convert. `x` points to a value of the type;
// `decode` stores into a value-initialised one.
struct Type {
  void (*decode)(const rpc::Value& v, void* x);
  rpc::Value (*encode)(const void* x);
  // For texts, integers and references as map keys: the key text to a value
  // and back. Absent for enumerations, whose keys go through `decode` and
  // `encode` as Strings.
  void (*decode_key)(const std::string& key, void* x) = nullptr;
  std::string (*encode_key)(const void* x) = nullptr;
};

// Texts and references: a String holding the text; anything else fails with
// "Expected string, got '<v>'".
rpc::Value encode_text(const std::string& s);
void decode_text(const rpc::Value& v, std::string& out);

// Sets and lists: an Enum of the elements in order. `data` points to n
// elements of `size` bytes each.
std::size_t set_length(const rpc::Value& v);  // Failure("Expecting Rpc.Enum, but found '<v>'")
void decode_elements(const rpc::Value& v, void* data, std::size_t size, const Type& elem);
rpc::Value encode_elements(const void* data, std::size_t n, std::size_t size, const Type& elem);

// Options: Enum [] or Enum [x]. The element of a present option, or null for
// an absent one; Failure("Expecting Rpc.Enum, but found '<v>'") otherwise.
const rpc::Value* option_element(const rpc::Value& v);
rpc::Value encode_option(const void* x, const Type& elem);  // x null when absent

// Maps: a Dict with one member per entry, keyed by the key's text. A value
// that is not a Dict fails with "Expecting Rpc.Dict, but found '<v>'" for
// text and reference keys, with "Unmarshalling error" for integer and
// enumeration keys. An entry's value is decoded before its key. `first` and
// `second` point to the key and value of the first of n entries, `stride`
// bytes apart.
enum class MapRule { Text, Unmarshalling };
std::size_t map_length(const rpc::Value& v, MapRule rule);
void decode_entries(const rpc::Value& v, void* first, void* second, std::size_t stride, const Type& key,
                    const Type& value);
rpc::Value encode_entries(const void* first, const void* second, std::size_t stride, std::size_t n, const Type& key,
                          const Type& value);

// An enumeration: its value i (the i-th enumerator of its enum class)
// travels as String wire[i].
struct Enum {
  std::string_view name;
  std::span<const std::string_view> wire;
  // Empty under the general rule: only a String is accepted, compared with
  // the wire names with ASCII letters folded, failing with "Unknown
  // tag/contents". Otherwise the exact rule: the String must equal a wire
  // name byte for byte, and anything else fails with this message.
  std::string_view exact_failure;
};

rpc::Value encode_enum(const Enum& e, std::size_t i);
// The index of the value the String names; throws Failure as described.
std::size_t decode_enum(const Enum& e, const rpc::Value& v);

// One RPC value of a field default, in a flat list in pre-order: an Enum or
// a Dict is followed by its `n` items, each item of a Dict carrying its key.
struct Default {
  rpc::Kind kind;
  std::string_view text{};  // String, DateTime
  std::int64_t n = 0;       // Int; Bool (0 or 1); the item count of an Enum or Dict
  double f = 0;             // Float
  std::string_view key{};   // the member key of an item of a Dict
};

// `Field::absent` of a field that must be present, and of an optional one.
inline constexpr std::int16_t kRequired = -1;
inline constexpr std::int16_t kOptional = -2;

// One field of a record, in declaration order.
struct Field {
  std::string_view key;   // the wire key, case included
  std::string_view type;  // the type as the schema writes it ("string option")
  // kRequired, kOptional, or the index of the field's default in Record::defaults.
  std::int16_t absent;
  const Type* codec;
  // The field's value inside a record, to decode into (an optional field is
  // made present first).
  void* (*value)(void* record);
  // The field's value inside a record, or null for an absent optional field.
  const void* (*get)(const void* record);
};

struct Record {
  std::string_view name;  // "cluster_t"
  std::string_view cls;   // "Cluster"
  std::span<const Field> fields;
  // The indices of `fields` ordered by the bytes of their keys.
  std::span<const std::uint16_t> by_key;
  // The defaults of the fields that have one, in field order (Default list).
  std::span<const Default> default_list;
  // The same defaults as RPC values, decoded like received ones. Built on the
  // first call and never destroyed; thread-safe.
  std::span<const rpc::Value> (*defaults)();
};

// The RPC values a Default list describes, allocated and never destroyed.
const std::vector<rpc::Value>* build_defaults(std::span<const Default> list);

// A Dict with one member per field in declaration order (optional fields
// only when present, unwrapped). `record` points to the record type `r`
// describes.
rpc::Value encode_record(const Record& r, const void* record);

// Decodes a Dict into *record, a value-initialised record of the type `r`
// describes. Keys match exactly and the first member with a key wins;
// members with other keys are ignored. Fields are decoded from the last
// declared to the first, so the failure reported is that of the last bad
// field: "Expected Dictionary" for a value that is not a Dict, "Field <key>
// not present in rpc" for a missing field without a default, or the field
// decoder's own message. On failure *record holds partial data and must be
// discarded.
void decode_record(const Record& r, const rpc::Value& v, void* record);

}  // namespace q4::api::codec

namespace q4::api {

// The types of the scalars: texts, integers, floats, booleans, date-times.
extern const codec::Type string_codec;
extern const codec::Type int64_codec;
extern const codec::Type float_codec;
extern const codec::Type bool_codec;
extern const codec::Type datetime_codec;
// Every reference type: a reference is handled as the text it holds (a
// ref::t<C> is standard-layout, so a pointer to it is one to its text).
extern const codec::Type ref_codec;

}  // namespace q4::api
