/*
 * Checks the generated converters for sets, lists, options and maps, which decode an RPC value
 * into a typed container and encode it back. Sets, lists and options travel as Enum, maps as Dict,
 * and order and repeats are kept. Accepted input is compared as typed or RPC values; refused input
 * goes through failure_of, and the exact message is part of what is checked. Where an entry has
 * two faults, the message shows which part was decoded first.
 */
#include <gtest/gtest.h>

#include "sarn-types/api/gen/api_types.h"
#include "testing/failure.h"

namespace q4::api {
namespace {

using rpc::Value;
using q4::test::failure_of;

Value S(const char* s) { return Value::String(s); }

TEST(Containers, SetsKeepOrderAndRepeats) {
  EXPECT_EQ(string_set_of_rpc(Value::Enum({})), string_set{});
  EXPECT_EQ(rpc_of_string_set({}), Value::Enum({}));
  EXPECT_EQ(ref_VM_set_of_rpc(Value::Enum({S(""), S("")})), (ref_VM_set{{""}, {""}}));
  // Integers may come as text, hexadecimal included, so "0x10" gives 16. The second 3 stays, since
  // a set here does not drop repeats.
  EXPECT_EQ(int64_set_of_rpc(Value::Enum({S("0x10"), Value::Int(3), Value::Int(3)})), (int64_set{16, 3, 3}));
  EXPECT_EQ(rpc_of_int64_set({16, 3}), Value::Enum({Value::Int(16), Value::Int(3)}));
  // Cluster operations fold case, while event operations, in the table below, refuse the same
  // "ADD".
  EXPECT_EQ(cluster_operation_set_of_rpc(Value::Enum({S("ADD")})), cluster_operation_set{cluster_operation::add});
  EXPECT_EQ(string_list_of_rpc(Value::Enum({S("b"), S("a")})), (string_list{"b", "a"}));
  const vm_operations_set ops{vm_operations::start, vm_operations::clone, vm_operations::start};
  EXPECT_EQ(vm_operations_set_of_rpc(rpc_of_vm_operations_set(ops)), ops);

  // The decoders return different types, so each lambda reduces its result to the text of a size,
  // giving them one signature. That number is never expected: every row must throw.
  struct Refusal {
    std::string (*decode)(const Value&);
    Value v;
    const char* message;
  };
  // A wrong outer kind is reported with the whole value, a wrong element with the element's own
  // message. In the third row "a" decodes, then the integer 1 stops the work before the Null is
  // reached.
  const Refusal refusals[] = {
      {[](const Value& v) { return std::to_string(string_set_of_rpc(v).size()); }, Value::Dict({}),
       "Expecting Rpc.Enum, but found '{}'"},
      {[](const Value& v) { return std::to_string(string_set_of_rpc(v).size()); }, Value::Null(),
       "Expecting Rpc.Enum, but found 'N'"},
      {[](const Value& v) { return std::to_string(string_set_of_rpc(v).size()); },
       Value::Enum({S("a"), Value::Int(1), Value::Null()}), "Expected string, got 'I(1)'"},
      {[](const Value& v) { return std::to_string(event_operation_set_of_rpc(v).size()); }, Value::Enum({S("ADD")}),
       "Unmarshalling error"},
      {[](const Value& v) { return std::to_string(bond_mode_set_of_rpc(v).size()); }, Value::Enum({S("LACP")}),
       "Unmarshalling error in bond-mode"},
      {[](const Value& v) { return std::to_string(int64_set_of_rpc(v).size()); }, Value::Enum({S("x")}),
       "Int64.of_string"},
  };
  for (const auto& r : refusals) EXPECT_EQ(failure_of([&] { return r.decode(r.v); }), r.message) << rpc::to_string(r.v);
}

TEST(Containers, Options) {
  // A list of one empty text is a present value, distinct from the empty list, which means no
  // value.
  EXPECT_EQ(string_option_of_rpc(Value::Enum({S("")})), std::optional<std::string>(""));
  EXPECT_EQ(string_option_of_rpc(Value::Enum({})), std::nullopt);
  EXPECT_EQ(rpc_of_string_option(std::nullopt), Value::Enum({}));
  EXPECT_EQ(rpc_of_string_option("x"), Value::Enum({S("x")}));
  EXPECT_EQ(failure_of([] { return string_option_of_rpc(Value::Enum({S("a"), S("b")})); }),
            "Expecting Rpc.Enum, but found '[S(a);S(b)]'");
  EXPECT_EQ(failure_of([] { return string_option_of_rpc(S("a")); }), "Expecting Rpc.Enum, but found 'S(a)'");
}

TEST(Containers, TextAndReferenceKeyedMaps) {
  const Value repeated = Value::Dict({{"k", S("1")}, {"k", S("2")}});
  EXPECT_EQ(string_to_string_map_of_rpc(repeated), (string_to_string_map{{"k", "1"}, {"k", "2"}}));
  EXPECT_EQ(rpc_of_string_to_string_map({{"k", "1"}, {"k", "2"}}), repeated);
  EXPECT_EQ(rpc_of_string_to_string_map({}), Value::Dict({}));
  EXPECT_EQ(string_to_vm_operations_map_of_rpc(Value::Dict({{"task", S("CLONE")}})),
            (string_to_vm_operations_map{{"task", vm_operations::clone}}));
  EXPECT_EQ(ref_VGPU_type_to_int64_map_of_rpc(Value::Dict({{"OpaqueRef:a", S("7")}})),
            (ref_VGPU_type_to_int64_map{{ref_VGPU_type{"OpaqueRef:a"}, 7}}));
  // The same reference twice, once with an empty inner map, must survive both directions as two
  // entries.
  const ref_VM_to_string_to_string_map_map nested{{ref_VM{"r"}, {{"a", "b"}}}, {ref_VM{"r"}, {}}};
  EXPECT_EQ(ref_VM_to_string_to_string_map_map_of_rpc(rpc_of_ref_VM_to_string_to_string_map_map(nested)), nested);

  EXPECT_EQ(failure_of([] { return string_to_string_map_of_rpc(Value::Enum({})); }),
            "Expecting Rpc.Dict, but found '[]'");
  // A map written as a list of pairs is refused, even when the pair itself is well formed.
  EXPECT_EQ(failure_of([] {
              return ref_host_to_string_set_map_of_rpc(Value::Enum({Value::Enum({S("r"), Value::Enum({})})}));
            }),
            "Expecting Rpc.Dict, but found '[[S(r);[]]]'");
  EXPECT_EQ(failure_of([] { return ref_VM_to_string_to_string_map_map_of_rpc(Value::Dict({{"r", Value::Enum({})}})); }),
            "Expecting Rpc.Dict, but found '[]'");
  EXPECT_EQ(failure_of([] { return string_to_ref_blob_map_of_rpc(Value::Dict({{"a", S("x")}, {"b", Value::Int(2)}})); }),
            "Expected string, got 'I(2)'");
}

TEST(Containers, IntegerKeyedMapsDecodeTheValueBeforeTheKey) {
  EXPECT_EQ(int64_to_float_map_of_rpc(Value::Dict({{"2", Value::Int(3)}})), (int64_to_float_map{{2, 3.0}}));
  // Keys are parsed as integer text, not compared as written: "0x10" gives 16, and "+1_0" gives
  // 10, its sign and underscore accepted.
  EXPECT_EQ(int64_to_int64_map_of_rpc(Value::Dict({{"0x10", S("-1")}, {"+1_0", Value::Int(2)}})),
            (int64_to_int64_map{{16, -1}, {10, 2}}));
  EXPECT_EQ(rpc_of_int64_to_int64_map({{-5, 1}, {0, 2}}), Value::Dict({{"-5", Value::Int(1)}, {"0", Value::Int(2)}}));
  EXPECT_EQ(rpc_of_int64_to_float_map({{1, 0.5}}), Value::Dict({{"1", Value::Float(0.5)}}));

  // Key and value are both wrong here, and the value's message wins. The next check has a good
  // value, and only then does the key's message appear.
  EXPECT_EQ(failure_of([] { return int64_to_string_set_map_of_rpc(Value::Dict({{"x", S("s")}})); }),
            "Expecting Rpc.Enum, but found 'S(s)'");
  EXPECT_EQ(failure_of([] { return int64_to_string_set_map_of_rpc(Value::Dict({{"x", Value::Enum({})}})); }),
            "Int64.of_string");
  EXPECT_EQ(failure_of([] { return int64_to_int64_map_of_rpc(Value::Enum({})); }), "Unmarshalling error");
  EXPECT_EQ(failure_of([] { return int64_to_float_map_of_rpc(Value::Null()); }), "Unmarshalling error");
}

TEST(Containers, EnumerationKeyedMaps) {
  // Two spellings fold to clone and remain two entries, in their places. On the way out each key
  // takes its wire name, so "Hard_Shutdown" leaves as "hard_shutdown".
  const Value wire = Value::Dict({{"CLONE", S("no")}, {"Hard_Shutdown", S("busy")}, {"clone", S("again")}});
  const vm_operations_to_string_map m = vm_operations_to_string_map_of_rpc(wire);
  EXPECT_EQ(m, (vm_operations_to_string_map{
                   {vm_operations::clone, "no"}, {vm_operations::hard_shutdown, "busy"}, {vm_operations::clone, "again"}}));
  EXPECT_EQ(rpc_of_vm_operations_to_string_map(m),
            Value::Dict({{"clone", S("no")}, {"hard_shutdown", S("busy")}, {"clone", S("again")}}));

  // The unknown name goes unreported while the value is an integer, because the value is decoded
  // first.
  EXPECT_EQ(failure_of([] { return vm_operations_to_string_map_of_rpc(Value::Dict({{"nope", Value::Int(1)}})); }),
            "Expected string, got 'I(1)'");
  EXPECT_EQ(failure_of([] { return vm_operations_to_string_map_of_rpc(Value::Dict({{"nope", S("x")}})); }),
            "Unknown tag/contents");
  EXPECT_EQ(failure_of([] { return vm_operations_to_string_map_of_rpc(Value::Enum({})); }), "Unmarshalling error");
}

}  // namespace
}  // namespace q4::api
