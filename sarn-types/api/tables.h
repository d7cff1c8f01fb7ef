// The tables that the generated data model hands to the generic rules, and
// the rules for enumerations and records that read them.
//
// The generator (tools/apigen) writes one `Enum` per enumeration and one
// `Record` per class record as constant data; the converters it writes are
// one-line calls of the functions below. Every decoder throws q4::Failure with
// the documented message and leaves nothing behind: a record is either
// decoded whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rpc/src/lib/rpc.h"

namespace q4::api::codec {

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

// `Field::absent` of a field that must be present, and of an optional one.
inline constexpr std::int16_t kRequired = -1;
inline constexpr std::int16_t kOptional = -2;

// One field of a record, in declaration order.
struct Field {
  std::string_view key;   // the wire key, case included
  std::string_view type;  // the type as the schema writes it ("string option")
  // kRequired, kOptional, or the index of the field's default in Record::defaults().
  std::int16_t absent;
  // Decodes the value into the field of *record (throws the type's Failure).
  void (*decode)(const rpc::Value& v, void* record);
  // Appends the member (key, encoded field) to `out`; an optional field that
  // holds nothing appends nothing, one that holds a value appends it unwrapped.
  void (*encode)(const void* record, std::string_view key, rpc::Dict& out);
};

struct Record {
  std::string_view name;  // "cluster_t"
  std::string_view cls;   // "Cluster"
  std::span<const Field> fields;
  // The indices of `fields` ordered by the bytes of their keys.
  std::span<const std::uint16_t> by_key;
  // The defaults as RPC values, decoded like received ones. Built on the
  // first call and never destroyed; thread-safe.
  std::span<const rpc::Value> (*defaults)();
};

// A Dict with one member per field in declaration order (optional fields
// only when present). `record` points to the record type `r` describes.
rpc::Value encode_record(const Record& r, const void* record);

// Decodes a Dict into *record, which must be a value-initialised record of
// the type `r` describes. Keys match exactly and the first member with a key
// wins; members with other keys are ignored. Fields are decoded from the last
// declared to the first, so the failure reported is that of the last bad
// field: "Expected Dictionary" for a value that is not a Dict, "Field <key>
// not present in rpc" for a missing field without a default, or the field
// decoder's own message. On failure *record holds partial data and must be
// discarded.
void decode_record(const Record& r, const rpc::Value& v, void* record);

}  // namespace q4::api::codec
