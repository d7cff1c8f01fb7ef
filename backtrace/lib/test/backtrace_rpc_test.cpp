/*
 * Checks the conversion of an error, a message with parallel lists of files and lines, to an RPC
 * dictionary and back, and its expansion into frames labelled with a process name. Refusals are
 * compared by exact message text, so rewording a message in the library breaks these tests.
 */
#include "backtrace/lib/backtrace_rpc.h"

#include <gtest/gtest.h>

namespace q4::backtrace {
namespace {

using rpc::Value;

// Catches Failure alone, so an exception of an unrelated type escapes and fails the calling test.
std::string failure_of(const Value& v) {
  try {
    error_of_rpc(v);
  } catch (const Failure& f) {
    return f.message();
  }
  return "no failure";
}

TEST(BacktraceRpc, RoundTripAndKeyRules) {
  const error e{"boom", {"a.py", "b.py"}, {3, 9}};
  const Value v = rpc_of_error(e);
  EXPECT_EQ(rpc::to_string(v), rpc::to_string(Value::Dict({{"error", Value::String("boom")},
                                                            {"files", Value::Enum({Value::String("a.py"), Value::String("b.py")})},
                                                            {"lines", Value::Enum({Value::Int(3), Value::Int(9)})}})));
  EXPECT_EQ(error_of_rpc(v), e);
  // Keys match in any letter case, an unknown key is ignored, and of two spellings of one field
  // the later wins: "Error" gives "old", then "error" replaces it with "new".
  const Value mixed = Value::Dict({{"Error", Value::String("old")},
                                   {"FILES", Value::Enum({})},
                                   {"extra", Value::Int(1)},
                                   {"lines", Value::Enum({})},
                                   {"error", Value::String("new")}});
  EXPECT_EQ(error_of_rpc(mixed), (error{"new", {}, {}}));
}

TEST(BacktraceRpc, Failures) {
  const Value no_error = Value::Dict({{"files", Value::Enum({})}, {"lines", Value::Enum({})}});
  const Value nothing = Value::Dict({});
  EXPECT_EQ(failure_of(Value::Int(1)), "Expecting Rpc.Dict, but found '" + rpc::to_string(Value::Int(1)) + "'");
  // A field of the wrong type is reported ahead of the missing 'lines'.
  EXPECT_EQ(failure_of(Value::Dict({{"files", Value::Int(2)}})),
            "Expecting Rpc.Enum, but found '" + rpc::to_string(Value::Int(2)) + "'");
  // Missing fields are reported one at a time: 'lines' first, then 'files', then 'error'.
  EXPECT_EQ(failure_of(nothing), "Undefined field: Expecting 'lines'");
  EXPECT_EQ(failure_of(Value::Dict({{"lines", Value::Enum({})}})), "Undefined field: Expecting 'files'");
  EXPECT_EQ(failure_of(no_error), "Undefined field: Expecting 'error'");
}

TEST(BacktraceRpc, ForeignFrames) {
  EXPECT_EQ(foreign::of_error("py", error{"x", {"a.py", "b.py"}, {3, 9}}),
            t({frame{"py", "a.py", 3}, frame{"py", "b.py", 9}}));
  // Each file needs its line, so lists of unequal length are refused.
  EXPECT_THROW(foreign::of_error("py", error{"x", {"a.py"}, {}}), Invalid_argument);
}

TEST(BacktraceRpc, ForeignFromJson) {
  EXPECT_EQ(foreign::of_json("py", R"({"Error":"boom","files":["a.py","b.py"],"lines":[3,9]})"),
            t({frame{"py", "a.py", 3}, frame{"py", "b.py", 9}}));
  EXPECT_THROW(foreign::of_json("py", R"({"error":"x","files":["a.py"],"lines":[]})"), Invalid_argument);
  EXPECT_THROW(foreign::of_json("py", "  "), Json_parse_error);
  // This text is valid JSON, so the refusal comes from the dictionary conversion, not the parser.
  EXPECT_THROW(foreign::of_json("py", "[1]"), Failure);
}

}  // namespace
}  // namespace q4::backtrace
