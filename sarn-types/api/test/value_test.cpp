/*
 * Pins how RPC values turn into the data model's scalars, dates, references and failures, and
 * back. The first tests call the converters directly and compare either the result or the failure
 * message that failure_of captures. The last one is a table: each row runs one operation, renders
 * its outcome as text, and one loop compares that text with the expected one, an exception being
 * rendered too. Exact messages are part of what is checked, so rewording one in the library breaks
 * a test here.
 */
#include "sarn-types/api/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sarn-types/api/gen/api_types.h"
#include "base/numbers.h"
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
  // A sign comes before the base prefix, and 0u reads as decimal. Underscores are skipped once a
  // digit has been read, so 1__0_ gives 10. A hexadecimal text may fill all 64 bits and is then
  // taken as two's complement, so sixteen f digits give -1, whereas plain decimals stop at the
  // signed limits.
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

  // Covers no digits at all, an underscore before the first digit, a prefix or sign with nothing
  // after it, a space on either side, a digit outside the base, a fraction, 2^63 in decimal (one
  // past the maximum) and a hexadecimal number of 65 bits.
  const Value bad_text[] = {Value::String(""),     Value::String("_1"),   Value::String("0x"),
                            Value::String("-"),    Value::String(" 1"),   Value::String("1 "),
                            Value::String("0x1g"), Value::String("1.0"), Value::String("9223372036854775808"),
                            Value::String("0x1ffffffffffffffff")};
  // Malformed and overflowing texts give the same message, so a caller cannot tell them apart by
  // it.
  for (const auto& v : bad_text) EXPECT_EQ(failure_of([&] { return int64_of_rpc(v); }), "Int64.of_string") << rpc::to_string(v);

  // An Int32 is refused although its value would fit: the kind decides, not the range. The float
  // converter below does take Int32.
  EXPECT_EQ(failure_of([] { return int64_of_rpc(Value::Int32(5)); }), "Expected int64, got 'I32(5)'");
  EXPECT_EQ(failure_of([] { return int64_of_rpc(Value::Float(1)); }), "Expected int64, got 'F(1)'");
  EXPECT_EQ(rpc_of_int64(-3), Value::Int(-3));
}

TEST(Value, ScalarsAcceptAndRefuse) {
  EXPECT_EQ(float_of_rpc(Value::Int(3)), 3.0);
  EXPECT_EQ(float_of_rpc(Value::Int32(-2)), -2.0);
  // Texts follow a float grammar with underscores and hexadecimal exponents: 0x1p4 is 1 times 2 to
  // the 4th, 16.
  EXPECT_EQ(float_of_rpc(Value::String("1_0.5")), 10.5);
  EXPECT_EQ(float_of_rpc(Value::String("0x1p4")), 16.0);
  EXPECT_EQ(failure_of([] { return float_of_rpc(Value::String("x")); }), "float_of_string");
  EXPECT_EQ(failure_of([] { return float_of_rpc(Value::Bool(true)); }), "Expected float, got 'B(true)'");
  // Unlike numbers, booleans have no text form on the wire.
  EXPECT_EQ(failure_of([] { return bool_of_rpc(Value::String("true")); }), "Expected bool, got 'S(true)'");
  EXPECT_EQ(failure_of([] { return string_of_rpc(Value::Null()); }), "Expected string, got 'N'");
  EXPECT_EQ(failure_of([] { return ref_VM_of_rpc(Value::Int(1)); }), "Expected string, got 'I(1)'");
  // A reference is any string, even an empty one; only the kind of the value is checked.
  EXPECT_EQ(ref_VM_of_rpc(Value::String("")).text, "");
  EXPECT_EQ(rpc_of_ref_VM(ref_VM{"OpaqueRef:NULL"}), Value::String("OpaqueRef:NULL"));
}

TEST(Value, DateTimesAreTextsEitherWay) {
  EXPECT_EQ(rpc_of_datetime("19700101T00:00:00Z"), Value::DateTime("19700101T00:00:00Z"));
  EXPECT_EQ(datetime_of_rpc(Value::DateTime("20240101T10:00:00Z")), "20240101T10:00:00Z");
  // The text is not parsed on the way in, so a malformed date surfaces only when something such as
  // date::to_float reads it.
  EXPECT_EQ(datetime_of_rpc(Value::String("not a date")), "not a date");
  // Dates fail with this fixed text, which does not show the refused value as the other
  // converters' messages do.
  EXPECT_EQ(failure_of([] { return date::iso8601_of_rpc(Value::Int(0)); }), "Date.iso8601_of_rpc");
  EXPECT_EQ(failure_of([] { return datetime_of_rpc(Value::Enum({})); }), "Date.iso8601_of_rpc");
  // Also at the top of the data model.
  EXPECT_EQ(api::iso8601_of_rpc(Value::DateTime("20240101T10:00:00Z")), "20240101T10:00:00Z");
  EXPECT_EQ(failure_of([] { return api::iso8601_of_rpc(Value::Int(0)); }), "Date.iso8601_of_rpc");
}

TEST(Value, FailuresAndFaultResponses) {
  // A failure is a flat list of strings, the code first and its parameters after it.
  EXPECT_EQ(rpc_of_failure({"CODE", "a"}), Value::Enum({Value::String("CODE"), Value::String("a")}));
  EXPECT_EQ(failure_of_rpc(Value::Enum({Value::String("X")})), failure{"X"});
  // The list itself is accepted here; the message is the string converter's, raised for the second
  // item.
  EXPECT_EQ(failure_of([] { return failure_of_rpc(Value::Enum({Value::String("X"), Value::Int(2)})); }),
            "Expected string, got 'I(2)'");
  EXPECT_EQ(failure_of([] { return failure_of_rpc(Value::Dict({})); }), "Expecting Rpc.Enum, but found '{}'");

  // A fault's text becomes the parameter of the code Fault, in the same list form as other
  // failures.
  const rpc::Response fault = response_of_fault("X");
  EXPECT_FALSE(fault.success);
  EXPECT_EQ(fault.contents, Value::Enum({Value::String("Fault"), Value::String("X")}));
  // The code is put in front of the parameters, giving one list of three.
  const rpc::Response f = response_of_failure("HANDLE_INVALID", {"VM", "OpaqueRef:x"});
  EXPECT_FALSE(f.success);
  EXPECT_EQ(rpc::to_string(f.contents), "[S(HANDLE_INVALID);S(VM);S(OpaqueRef:x)]");
}

// Every value of the head that the tests above do not reach, by its name
// under the data model: what each gives, or the text of what it raises.
TEST(Value, HeadOperations) {
  using Strings = std::vector<std::string>;
  const auto strings = [](const Strings& l) {
    return "[" + rpc::map_strings(";", [](const std::string& x) { return x; }, l) + "]";
  };
  const auto opt_text = [](const std::optional<std::string>& x) { return x ? "some " + *x : std::string("none"); };
  // Keeps order and repeated keys, so a row can show that on_dict hands the members over unmerged.
  const auto keys = [](const rpc::Dict& d) {
    Strings out;
    for (const auto& m : d) out.push_back(m.first);
    return out;
  };
  const auto twice = [](const std::string& x) { return x + x; };
  const std::optional<std::string> absent;
  const std::optional<std::string> present = "ab";
  const Value k1 = Value::String("first");
  const Value dflt = Value::Enum({});
  // The key k occurs twice with different values and K differs from it only in case, so a lookup
  // that took the last match or ignored case would give another result.
  const rpc::Dict members{{"k", k1}, {"K", Value::Int(2)}, {"k", Value::Int(3)}};
  // std::function lets lambdas with different captures share one array. Those that capture do so
  // by reference, so the locals above must outlive the loop.
  struct Row {
    const char* what;
    std::function<std::string()> run;
    const char* want;
  };
  // Some expected texts need care. Floats print with a trailing point, so one minute past the
  // epoch is "60.". An empty key leaves two spaces in "Field  not present in rpc". The assert_utc
  // rows use a comma expression to yield "ok" once the call has returned. The row "assocer refers
  // into the members" compares addresses, since equal contents would not reveal a copy.
  const Row rows[] = {
      // The date library's operations.
      {"of_float 0", [] { return date::of_float(0.0); }, "19700101T00:00:00Z"},
      {"of_float drops the fraction", [] { return date::of_float(1535536800.9); }, "20180829T10:00:00Z"},
      {"to_float", [] { return string_of_float(date::to_float("20180829T10:00:00Z")); }, "1535536800."},
      {"to_float without Z", [] { return string_of_float(date::to_float("19700101T00:01:00")); }, "60."},
      {"to_float of no date", [] { return string_of_float(date::to_float("x")); },
       "raises Scanf.Scan_failure(\"scanf: bad input at char number 0: a decimal digit was expected\")"},
      {"to_string", [] { return date::to_string("any text"); }, "any text"},
      {"of_string", [] { return date::of_string("not checked"); }, "not checked"},
      {"assert_utc", [] { return (date::assert_utc("20180829T10:00:00Z"), "ok"); }, "ok"},
      {"assert_utc of empty digit runs", [] { return (date::assert_utc("T::Z"), "ok"); }, "ok"},
      {"assert_utc refuses", [] { return (date::assert_utc("2018-08-29"), "ok"); },
       "raises Invalid_argument(\"2018-08-29\")"},
      {"epoch", [] { return date::epoch(); }, "19700101T00:00:00Z"},
      {"rfc822_of_float", [] { return date::rfc822_of_float(0.0); }, "Thu, 1 Jan 1970 00:00:00 GMT"},
      {"rfc822_to_string", [] { return date::rfc822_to_string("Thu, 1 Jan 1970 00:00:00 GMT"); },
       "Thu, 1 Jan 1970 00:00:00 GMT"},
      // The date-time rule.
      {"rpc_of_iso8601", [] { return rpc::to_string(date::rpc_of_iso8601("20180829T10:00:00Z")); },
       "D(20180829T10:00:00Z)"},
      {"iso8601_of_rpc DateTime", [] { return date::iso8601_of_rpc(Value::DateTime("x")); }, "x"},
      {"iso8601_of_rpc String", [] { return date::iso8601_of_rpc(Value::String("")); }, ""},
      {"iso8601_of_rpc Int", [] { return date::iso8601_of_rpc(Value::Int(0)); },
       "raises Failure(\"Date.iso8601_of_rpc\")"},
      // on_dict
      {"on_dict", [&] { return strings(on_dict(keys, Value::Dict(members))); }, "[k;K;k]"},
      {"on_dict of Dict []", [&] { return strings(on_dict(keys, Value::Dict({}))); }, "[]"},
      {"on_dict of Enum", [&] { return strings(on_dict(keys, Value::Enum({}))); },
       "raises Failure(\"Expected Dictionary\")"},
      {"on_dict of Null", [&] { return strings(on_dict(keys, Value::Null())); },
       "raises Failure(\"Expected Dictionary\")"},
      {"on_dict lets f's failure through",
       [] { return on_dict([](const rpc::Dict&) -> std::string { failwith("inner"); }, Value::Dict({})); },
       "raises Failure(\"inner\")"},
      // opt_map and loop
      {"opt_map absent", [&] { return opt_text(opt_map(twice, absent)); }, "none"},
      {"opt_map present", [&] { return opt_text(opt_map(twice, present)); }, "some abab"},
      {"loop", [&] { return strings(loop<std::string>({"a", std::nullopt, "b", std::nullopt, "a"})); }, "[a;b;a]"},
      {"loop of none", [&] { return strings(loop<std::string>({std::nullopt, std::nullopt})); }, "[]"},
      // assocer
      {"assocer takes the first member", [&] { return rpc::to_string(assocer("k", members)); }, "S(first)"},
      {"assocer compares case", [&] { return rpc::to_string(assocer("K", members, &dflt)); }, "I(2)"},
      {"assocer refers into the members",
       [&] { return &assocer("k", members) == &members[0].second ? "same" : "copy"; }, "same"},
      {"assocer gives the default", [&] { return rpc::to_string(assocer("x", members, &dflt)); }, "[]"},
      {"assocer without default", [&] { return rpc::to_string(assocer("x", members)); },
       "raises Failure(\"Field x not present in rpc\")"},
      {"assocer of no members", [&] { return rpc::to_string(assocer("", {})); },
       "raises Failure(\"Field  not present in rpc\")"},
      // The rest of the value model's converters under the data model's name.
      {"int_of_rpc", [] { return std::to_string(int_of_rpc(Value::String("-0x10"))); }, "-16"},
      {"int_of_rpc Int32", [] { return std::to_string(int_of_rpc(Value::Int32(5))); },
       "raises Failure(\"Expected int, got 'I32(5)'\")"},
      {"rpc_of_int", [] { return rpc::to_string(rpc_of_int(-3)); }, "I(-3)"},
      {"string_list", [&] { return strings(string_list_of_rpc(rpc_of_string_list({"b", "a", "b"}))); }, "[b;a;b]"},
      {"string_list of Dict", [&] { return strings(string_list_of_rpc(Value::Dict({}))); },
       "raises Failure(\"Expecting Rpc.Enum, but found '{}'\")"},
      // References through ref.
      {"ref::rpc_of_t", [] { return rpc::to_string(ref::rpc_of_t(ref_VM{"OpaqueRef:NULL"})); }, "S(OpaqueRef:NULL)"},
      {"ref::t_of_rpc", [] { return ref::t_of_rpc<tag::VM>(Value::String("")).text; }, ""},
      {"ref::t_of_rpc Int", [] { return ref::t_of_rpc<tag::VM>(Value::Int(1)).text; },
       "raises Failure(\"Expected string, got 'I(1)'\")"},
      {"ref::really_pretty_and_small", [] { return ref::really_pretty_and_small(ref_VM{"OpaqueRef:NULL"}); },
       "OpaqueRef:NULL"},
  };
  // Each call runs inside the try, so a row that throws is turned into text and the remaining rows
  // still run.
  for (const auto& r : rows) {
    std::string got;
    try {
      got = r.run();
    } catch (...) {
      // Takes no argument, so it has to be called while the handler is active. The "raises "
      // prefix keeps an exception apart from a returned text.
      got = "raises " + current_exn_text();
    }
    // The row's name is added to the message because every row is compared at this same place.
    EXPECT_EQ(got, r.want) << r.what;
  }
}

}  // namespace
}  // namespace q4::api
