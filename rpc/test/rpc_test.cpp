/*
 * Pins the behaviour of the Value converters, the debug printer and the small helpers around them
 * by comparing exact values and exact message text. The converters come in two families: one
 * raises, and failure_of turns the failure into text, while the one in result_of_rpc returns a
 * Result, which result_error turns into text. The message table feeds the same value to both
 * families, so a change in either shows up beside the other. The tests are independent apart from
 * the debug flag, which the test that sets it also clears.
 */
#include "rpc/src/lib/rpc.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "testing/failure.h"

namespace q4::rpc {
namespace {

using V = Value;

using test::failure_of;

// A success becomes "ok", so one string comparison covers both outcomes, and an unexpected success
// shows up as a text mismatch.
template <class T>
std::string result_error(const Result<T>& r) {
  return r ? "ok" : r.error();
}

TEST(RpcValue, MakersGiveTheDocumentedCases) {
  // An int32 travels as the Int case, not as Int32. The last check of this test keeps the
  // distinction real: Int(5) and Int32(5) are unequal, so a maker that switched case would fail
  // here.
  EXPECT_EQ(rpc_of_int32(-1), V::Int(-1));
  EXPECT_EQ(rpc_of_char('A'), V::Int(65));
  // The top byte value must stay 255. Treating the character as signed would give -1 instead.
  EXPECT_EQ(rpc_of_char(255), V::Int(255));
  EXPECT_EQ(rpc_of_unit(), V::Null());
  EXPECT_EQ(rpc_of_dateTime("x"), V::DateTime("x"));
  // Equality looks at the case as well as the text, so the same "x" under two cases differs.
  EXPECT_NE(V::DateTime("x"), V::String("x"));
  EXPECT_NE(V::Int(5), V::Int32(5));
}

// Each row: converter, value, raising family's failure, result family's error.
TEST(RpcValue, ConverterMessages) {
  // The two expected messages are separate because the families differ when a String does not
  // parse: for "12a" the raising one says only "Int64.of_string", while the other quotes the
  // value. For a value of the wrong case both give the same text.
  struct Case {
    const char* name;
    std::function<void(const V&)> raising;
    std::function<std::string(const V&)> result;
    V value;
    std::string raised_msg;
    std::string result_msg;
  };
  // The wrappers give converters with different return types one signature, so that a single table
  // can hold them. The raising ones drop the converted value, since only the failure text is
  // compared.
  auto i64 = [](const V& v) { int64_of_rpc(v); };
  auto r64 = [](const V& v) { return result_error(result_of_rpc::int64_of_rpc(v)); };
  auto i32 = [](const V& v) { int32_of_rpc(v); };
  auto r32 = [](const V& v) { return result_error(result_of_rpc::int32_of_rpc(v)); };
  auto in = [](const V& v) { int_of_rpc(v); };
  auto rin = [](const V& v) { return result_error(result_of_rpc::int_of_rpc(v)); };
  auto b = [](const V& v) { bool_of_rpc(v); };
  auto rb = [](const V& v) { return result_error(result_of_rpc::bool_of_rpc(v)); };
  auto f = [](const V& v) { float_of_rpc(v); };
  auto rf = [](const V& v) { return result_error(result_of_rpc::float_of_rpc(v)); };
  auto s = [](const V& v) { string_of_rpc(v); };
  auto rs = [](const V& v) { return result_error(result_of_rpc::string_of_rpc(v)); };
  auto d = [](const V& v) { dateTime_of_rpc(v); };
  auto rd = [](const V& v) { return result_error(result_of_rpc::dateTime_of_rpc(v)); };
  auto u = [](const V& v) { unit_of_rpc(v); };
  auto ru = [](const V& v) { return result_error(result_of_rpc::unit_of_rpc(v)); };
  auto c = [](const V& v) { char_of_rpc(v); };
  auto rc = [](const V& v) { return result_error(result_of_rpc::char_of_rpc(v)); };
  // The String "4294967297" is 2^32 + 1 and is refused as an int32, although the same number as an
  // Int is accepted and wraps (see ConverterAcceptance). The char rows show two layers: what is no
  // integer gets int's message, and an integer such as 256 or -1 gets char's own range message.
  const Case cases[] = {
      {"int64 string", i64, r64, V::String("12a"), "Int64.of_string", "Expected int64, got string '12a'"},
      {"int64 empty", i64, r64, V::String(""), "Int64.of_string", "Expected int64, got string ''"},
      {"int64 bool", i64, r64, V::Bool(true), "Expected int64, got 'B(true)'", "Expected int64, got 'B(true)'"},
      {"int64 int32", i64, r64, V::Int32(5), "Expected int64, got 'I32(5)'", "Expected int64, got 'I32(5)'"},
      {"int32 range", i32, r32, V::String("4294967297"), "Int32.of_string",
       "Expected int32, got string '4294967297'"},
      {"int32 int32", i32, r32, V::Int32(5), "Expected int32, got 'I32(5)'", "Expected int32, got 'I32(5)'"},
      {"int string", in, rin, V::String("x"), "int_of_string", "Expected int, got string 'x'"},
      {"int float", in, rin, V::Float(0.5), "Expected int, got 'F(0.5)'", "Expected int, got 'F(0.5)'"},
      {"bool string", b, rb, V::String("true"), "Expected bool, got 'S(true)'", "Expected bool, got 'S(true)'"},
      {"float string", f, rf, V::String("1.2.3"), "float_of_string", "Expected float, got string '1.2.3'"},
      {"float null", f, rf, V::Null(), "Expected float, got 'N'", "Expected float, got 'N'"},
      {"float dict", f, rf, V::Dict({{"a", V::Int(1)}}), "Expected float, got '{a:I(1)}'",
       "Expected float, got '{a:I(1)}'"},
      {"string int", s, rs, V::Int(1), "Expected string, got 'I(1)'", "Expected string, got 'I(1)'"},
      {"dateTime string", d, rd, V::String("x"), "Expected DateTime, got 'S(x)'", "Expected DateTime, got 'S(x)'"},
      {"unit enum", u, ru, V::Enum({}), "Expected unit, got '[]'", "Expected unit, got '[]'"},
      {"char range", c, rc, V::Int(256), "Char out of range (256)", "Char out of range (256)"},
      {"char negative", c, rc, V::Int(-1), "Char out of range (-1)", "Char out of range (-1)"},
      {"char string", c, rc, V::String("z"), "int_of_string", "Expected int, got string 'z'"},
      {"char bool", c, rc, V::Bool(false), "Expected int, got 'B(false)'", "Expected int, got 'B(false)'"},
  };
  for (const auto& k : cases) {
    // The row name is streamed into the message because the line number is the same for the whole
    // table.
    EXPECT_EQ(failure_of([&] { k.raising(k.value); }), k.raised_msg) << k.name;
    EXPECT_EQ(k.result(k.value), k.result_msg) << k.name;
  }
}

// A refused value is quoted, at most its first kExcerptBytes, so that an
// exception kept after the call does not keep a large answer's text; the
// printing stops there.
TEST(RpcValue, ConverterMessagesQuoteAnExcerpt) {
  // 65536 elements, each printing as 10 bytes plus a separator, come to about 700 KB of text, far
  // more than a message should carry.
  const V big = V::Dict({{"items", V::Enum(Enum(1 << 16, V::String("abcdefgh")))}});
  const std::string prefix = "{items:[S(abcdefgh);S(abcdefgh)";
  const std::string raised = failure_of([&] { int64_of_rpc(big); });
  EXPECT_TRUE(raised.starts_with("Expected int64, got '" + prefix)) << raised.substr(0, 100);
  EXPECT_TRUE(raised.ends_with("...'")) << raised.substr(raised.size() - 20);
  // The 40 bytes leave room for the words around the excerpt: "Expected int64, got '" takes 21 and
  // the closing "...'" takes 4. The float message below needs 32, because it also says "string".
  EXPECT_LE(raised.size(), kExcerptBytes + 40);
  // The final x makes the number unparsable, yet it lies beyond the excerpt, so the quoted text
  // ends in ones.
  const std::string long_string = result_error(result_of_rpc::float_of_rpc(V::String(std::string(1 << 16, '1') + "x")));
  EXPECT_TRUE(long_string.ends_with("111...'")) << long_string.substr(long_string.size() - 20);
  EXPECT_LE(long_string.size(), kExcerptBytes + 40);
  EXPECT_EQ(excerpt(V::Dict({{"a", V::Bool(true)}})), "{a:B(true)}");
  // The boundary from both sides: "S(" and ")" take 3 bytes, so kExcerptBytes - 3 characters fill
  // the limit exactly and print whole. With one more character the closing parenthesis no longer
  // fits and "..." replaces it, added on top of the limit.
  EXPECT_EQ(excerpt(V::String(std::string(kExcerptBytes - 3, 's'))), "S(" + std::string(kExcerptBytes - 3, 's') + ")");
  EXPECT_EQ(excerpt(V::String(std::string(kExcerptBytes - 2, 's'))), "S(" + std::string(kExcerptBytes - 2, 's') + "...");
}

TEST(RpcValue, ConverterAcceptance) {
  EXPECT_EQ(int64_of_rpc(V::String("-42")), -42);
  // Integer strings may carry a 0x prefix, so "0x10" reads as 16.
  EXPECT_EQ(int64_of_rpc(V::String("0x10")), 16);
  // Only the low 32 bits of an Int are kept: 4294967297 is 2^32 + 1, which leaves 1. Both families
  // agree on this.
  EXPECT_EQ(int32_of_rpc(V::Int(4294967297)), 1);
  EXPECT_EQ(*result_of_rpc::int32_of_rpc(V::Int(4294967297)), 1);
  EXPECT_EQ(int32_of_rpc(V::Int(-1)), -1);
  // float takes an Int32, while the table above shows int64 and int32 refusing one.
  EXPECT_EQ(float_of_rpc(V::Int32(5)), 5.0);
  EXPECT_EQ(*result_of_rpc::float_of_rpc(V::Int(3)), 3.0);
  EXPECT_EQ(float_of_rpc(V::String("2.5")), 2.5);
  EXPECT_EQ(char_of_rpc(V::Int(65)), 'A');
  // The String is parsed as a number, giving code 65, and is not read as a character.
  EXPECT_EQ(char_of_rpc(V::String("65")), 'A');
  EXPECT_EQ(*result_of_rpc::char_of_rpc(V::String("65")), 'A');
  EXPECT_EQ(t_of_rpc(V::Null()), V::Null());
  EXPECT_TRUE(result_of_rpc::unit_of_rpc(V::Null()));
  EXPECT_EQ(*result_of_rpc::dateTime_of_rpc(V::DateTime("20170101T00:00:00Z")), "20170101T00:00:00Z");
}

TEST(RpcValue, DebugText) {
  struct Case {
    V value;
    const char* text;
  };
  // Text is printed without escaping, so the String "a;b" looks like two joined elements and the
  // output cannot be parsed back reliably. Floats show six significant digits, as 1/3 does.
  const Case cases[] = {
      {V::Int(-5), "I(-5)"},
      {V::Int32(7), "I32(7)"},
      {V::Bool(true), "B(true)"},
      {V::Float(0.5), "F(0.5)"},
      {V::Float(1e20), "F(1e+20)"},
      {V::Float(1.0 / 3), "F(0.333333)"},
      {V::String("hello world"), "S(hello world)"},
      {V::String("a;b"), "S(a;b)"},
      {V::DateTime("20170101T00:00:00Z"), "D(20170101T00:00:00Z)"},
      {V::Enum({V::Int(1), V::String("a")}), "[I(1);S(a)]"},
      {V::Dict({{"a", V::Bool(true)}, {"b", V::Null()}}), "{a:B(true);b:N}"},
      {V::Dict({{"", V::Null()}}), "{:N}"},
      {V::Enum({}), "[]"},
      {V::Dict({}), "{}"},
      {V::Null(), "N"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.value), c.text);
  // Call arguments are joined with commas, unlike the semicolons inside an Enum or Dict.
  EXPECT_EQ(string_of_call(call("get_version", {V::String("x"), V::Int(3)})), "-> get_version(S(x),I(3))");
  EXPECT_EQ(string_of_call(call("m", {})), "-> m()");
  EXPECT_EQ(string_of_response(failure(V::Enum({V::String("Internal_error")}))), "<- failure([S(Internal_error)])");
  EXPECT_EQ(string_of_response(success(V::Null())), "<- success(N)");
}

TEST(RpcValue, Lowerfn) {
  EXPECT_EQ(lowerfn(V::String("AbC")), V::String("abc"));
  // In an Enum only a leading String is lowered; later elements keep their case. A variant with
  // contents is marshalled in this shape, tag first, so its contents are left alone.
  EXPECT_EQ(lowerfn(V::Enum({V::String("ABC"), V::String("DEF")})), V::Enum({V::String("abc"), V::String("DEF")}));
  EXPECT_EQ(lowerfn(V::DateTime("ABC")), V::DateTime("ABC"));
  EXPECT_EQ(lowerfn(V::Enum({})), V::Enum({}));
  EXPECT_EQ(lowerfn(V::Enum({V::Int(1), V::String("A")})), V::Enum({V::Int(1), V::String("A")}));
}

TEST(RpcValue, StructExtend) {
  const V value = V::Dict({{"a", V::Int(1)}});
  const V defaults = V::Dict({{"b", V::Int(2)}, {"a", V::Int(9)}, {"c", V::Int(3)}});
  // Defaults are taken in order, and each missing one goes to the front: {a} becomes {b, a}, then
  // a is skipped because it is present, then c gives {c, b, a}. Comparing the printed text makes
  // that order visible.
  EXPECT_EQ(to_string(struct_extend(value, defaults)), "{c:I(3);b:I(2);a:I(1)}");
  // A repeated default counts as present once its first copy is added, so the first value, 1,
  // stays.
  EXPECT_EQ(to_string(struct_extend(V::Dict({}), V::Dict({{"k", V::Int(1)}, {"k", V::Int(2)}}))), "{k:I(1)}");
  // When either argument is not a Dict, the first one comes back unchanged.
  EXPECT_EQ(struct_extend(value, V::Enum({})), value);
  EXPECT_EQ(struct_extend(V::Enum({}), defaults), V::Enum({}));
  EXPECT_EQ(struct_extend(V::Dict({}), V::Dict({})), V::Dict({}));
}

TEST(RpcValue, VersionCompareAndDebugFlag) {
  EXPECT_EQ(version_triple::compare({1, 2, 3}, {1, 2, 3}), 0);
  // Parts are compared from left to right and the first difference decides, so the larger last
  // part, 3 against 0, does not matter.
  EXPECT_EQ(version_triple::compare({1, 2, 3}, {1, 3, 0}), -1);
  EXPECT_EQ(version_triple::compare({2, 0, 0}, {1, 9, 9}), 1);
  EXPECT_FALSE(get_debug());
  set_debug(true);
  EXPECT_TRUE(get_debug());
  // The flag outlives the test, and the check above expects it to start off, so a repeated run in
  // one process depends on this reset.
  set_debug(false);
}

TEST(RpcValue, DeclaredExceptionNames) {
  EXPECT_EQ(std::string(Runtime_error("x", V::Null()).name()), "Rpc.Runtime_error");
  EXPECT_EQ(std::string(Runtime_exception("x", "y").name()), "Rpc.Runtime_exception");
}

}  // namespace
}  // namespace q4::rpc
