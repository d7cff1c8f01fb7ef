// The whole data model as data: every class, enumeration, container type and
// record that the schema declares, in schema order. Written by the generator
// beside the converters; for tests, tools and totals. Constant; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/tables.h"

namespace q4::api::catalogue {

struct Enumeration {
  const codec::Enum* table;
  // The enumeration's own converters over the value's index.
  rpc::Value (*encode)(std::size_t i);
  std::size_t (*decode)(const rpc::Value& v);
};

enum class Kind { Set, List, Option, Map };

struct Container {
  std::string_view name;  // "ref_VM_set", "int64_to_float_map"
  Kind kind;
};

// The classes, in the order of the client record.
std::span<const std::string_view> classes();
std::span<const Enumeration> enumerations();
// Every container type: those the schema lists, then one reference set per
// class, one set per enumeration, and for each record its set, option and
// map from references.
std::span<const Container> containers();
std::span<const codec::Record* const> records();

}  // namespace q4::api::catalogue
