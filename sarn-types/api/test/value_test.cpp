#include "sarn-types/api/value.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "sarn-types/api/gen/api_types.h"
#include "testing/failure.h"

namespace q4::api {
namespace {

using rpc::Value;
using q4::test::failure_of;

TEST(Value, IntegerGrammar) {
  struct Case {
    Value v;
    std::int64_t want;
  };
  const Case good[] = {
      {Value::Int(-7), -7},
      {Value::String("42"), 42},
      {Value::String("+42"), 42},
      {Value::String("0x10"), 16},
      {Value::String("0X1f"), 31},
      {Value::String("-0x10"), -16},
      {Value::String("0o17"), 15},
      {Value::String("0b101"), 5},
      {Value::String("0u12"), 12},
      {Value::String("2_5"), 25},
      {Value::String("1__0_"), 10},
      {Value::String("0xffffffffffffffff"), -1},
      {Value::String("9223372036854775807"), INT64_MAX},
      {Value::String("-9223372036854775808"), INT64_MIN},
  };
  for (const auto& c : good) EXPECT_EQ(int64_of_rpc(c.v), c.want) << rpc::to_string(c.v);

  const Value bad_text[] = {Value::String(""),     Value::String("_1"),   Value::String("0x"),
                            Value::String("-"),    Value::String(" 1"),   Value::String("1 "),
                            Value::String("0x1g"), Value::String("1.0"), Value::String("9223372036854775808"),
                            Value::String("0x1ffffffffffffffff")};
  for (const auto& v : bad_text) EXPECT_EQ(failure_of([&] { return int64_of_rpc(v); }), "Int64.of_string") << rpc::to_string(v);

  EXPECT_EQ(failure_of([] { return int64_of_rpc(Value::Int32(5)); }), "Expected int64, got 'I32(5)'");
  EXPECT_EQ(failure_of([] { return int64_of_rpc(Value::Float(1)); }), "Expected int64, got 'F(1)'");
  EXPECT_EQ(rpc_of_int64(-3), Value::Int(-3));
}

TEST(Value, ScalarsAcceptAndRefuse) {
  EXPECT_EQ(float_of_rpc(Value::Int(3)), 3.0);
  EXPECT_EQ(float_of_rpc(Value::Int32(-2)), -2.0);
  EXPECT_EQ(float_of_rpc(Value::String("1_0.5")), 10.5);
  EXPECT_EQ(float_of_rpc(Value::String("0x1p4")), 16.0);
  EXPECT_EQ(failure_of([] { return float_of_rpc(Value::String("x")); }), "float_of_string");
  EXPECT_EQ(failure_of([] { return float_of_rpc(Value::Bool(true)); }), "Expected float, got 'B(true)'");
  EXPECT_EQ(failure_of([] { return bool_of_rpc(Value::String("true")); }), "Expected bool, got 'S(true)'");
  EXPECT_EQ(failure_of([] { return string_of_rpc(Value::Null()); }), "Expected string, got 'N'");
  EXPECT_EQ(failure_of([] { return ref_VM_of_rpc(Value::Int(1)); }), "Expected string, got 'I(1)'");
  EXPECT_EQ(ref_VM_of_rpc(Value::String("")).text, "");
  EXPECT_EQ(rpc_of_ref_VM(ref_VM{"OpaqueRef:NULL"}), Value::String("OpaqueRef:NULL"));
}

TEST(Value, DateTimesAreTextsEitherWay) {
  EXPECT_EQ(rpc_of_datetime("19700101T00:00:00Z"), Value::DateTime("19700101T00:00:00Z"));
  EXPECT_EQ(datetime_of_rpc(Value::DateTime("20240101T10:00:00Z")), "20240101T10:00:00Z");
  EXPECT_EQ(datetime_of_rpc(Value::String("not a date")), "not a date");
  EXPECT_EQ(failure_of([] { return date::iso8601_of_rpc(Value::Int(0)); }), "Date.iso8601_of_rpc");
  EXPECT_EQ(failure_of([] { return datetime_of_rpc(Value::Enum({})); }), "Date.iso8601_of_rpc");
}

TEST(Value, FailuresAndFaultResponses) {
  EXPECT_EQ(rpc_of_failure({"CODE", "a"}), Value::Enum({Value::String("CODE"), Value::String("a")}));
  EXPECT_EQ(failure_of_rpc(Value::Enum({Value::String("X")})), failure{"X"});
  EXPECT_EQ(failure_of([] { return failure_of_rpc(Value::Enum({Value::String("X"), Value::Int(2)})); }),
            "Expected string, got 'I(2)'");
  EXPECT_EQ(failure_of([] { return failure_of_rpc(Value::Dict({})); }), "Expecting Rpc.Enum, but found '{}'");

  const rpc::Response fault = response_of_fault("X");
  EXPECT_FALSE(fault.success);
  EXPECT_EQ(fault.contents, Value::Enum({Value::String("Fault"), Value::String("X")}));
  const rpc::Response f = response_of_failure("HANDLE_INVALID", {"VM", "OpaqueRef:x"});
  EXPECT_FALSE(f.success);
  EXPECT_EQ(rpc::to_string(f.contents), "[S(HANDLE_INVALID);S(VM);S(OpaqueRef:x)]");
}

}  // namespace
}  // namespace q4::api
