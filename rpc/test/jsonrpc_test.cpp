/*
 * Checks the JSON-RPC codec in both directions: values, calls and responses are written and
 * compared with exact text, then text is read back into values or into exact exception messages.
 * Versions 1 and 2 of the protocol differ in how they shape parameters, results and errors, so
 * both run through the same functions. Reading has two paths, a direct parser for common text and
 * RapidJSON for the remainder, and the later tests demand identical outcomes from both. The
 * request counter is shared by the whole process, which is why the tests of written calls work
 * from a base number or a fresh process.
 */
#include "rpc/src/lib/jsonrpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "rpc/src/lib/internal/jsonrpc_direct.h"
#include "rpc/test/codec_values.h"
#include "testing/failure.h"

namespace q4::jsonrpc {
namespace {

using rpc::Value;
using V = rpc::Value;

using test::raised_text;

TEST(JsonWriter, ValueForms) {
  // Whole floats keep ".0" so that they read back as Float and not Int. Other floats get as many
  // digits as they need to read back exactly: 0.1 stays short, while 0.1 + 0.2 needs seventeen
  // digits. In strings, control bytes and 0x7f are escaped, but bytes from 0x80 up and the slash
  // pass unchanged.
  const std::pair<V, std::string> cases[] = {
      {V::Int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {V::Int(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {V::Int32(-5), "-5"},
      {V::Bool(false), "false"},
      {V::Float(1.0), "1.0"},
      {V::Float(-3.0), "-3.0"},
      {V::Float(0.5), "0.5"},
      {V::Float(0.1 + 0.2), "0.30000000000000004"},
      {V::Float(0.1), "0.1"},
      {V::Float(1e300), "1e+300"},
      {V::Float(-0.0), "-0.0"},
      {V::Float(std::nan("")), "NaN"},
      {V::Float(HUGE_VAL), "Infinity"},
      {V::Float(-HUGE_VAL), "-Infinity"},
      {V::String(std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\x80\xff/", 15)), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\x80\xff/\""},
      {V::String(std::string("\0", 1)), "\"\\u0000\""},
      {V::DateTime("20240101T00:00:00"), "\"20240101T00:00:00\""},
      {V::Enum({}), "[]"},
      {V::Dict({}), "{}"},
      {V::Dict({{"a", V::Int(1)}, {"a", V::Enum({V::Null(), V::String("x")})}}), "{\"a\":1,\"a\":[null,\"x\"]}"},
      {V::Null(), "null"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(jsonrpc::to_string(v), text);
    // The buffer starts non-empty to show that to_buffer appends and keeps what was there.
    std::string buf = "<";
    to_buffer(v, buf);
    EXPECT_EQ(buf, "<" + text);
  }
  // The first function creates the target and the second appends to it, so the "[" put in at
  // creation must come before the 3.
  auto a = to_a([] { return std::string("["); }, [](std::string& t, const std::string& s) { t += s; }, V::Int(3));
  EXPECT_EQ(a, "[3");
  EXPECT_EQ(to_fct(V::Bool(true), [](const std::string& s) { return s.size(); }), 4u);
}

TEST(JsonWriter, WorkedExamples) {
  // Taking a number here fixes the starting point, since other tests in the process may already
  // have used some. The calls written below then get base + 1 to base + 5 in order, so adding or
  // moving one shifts the ids after it.
  std::int64_t base = next_request_id();
  auto id = [&](int k) { return std::to_string(base + k); };
  rpc::Call echo{"echo", {V::String("hello"), V::Int(7)}};
  EXPECT_EQ(jsonrpc::string_of_call(echo), "{\"method\":\"echo\",\"params\":[\"hello\",7],\"id\":" + id(1) + "}");
  EXPECT_EQ(jsonrpc::string_of_call(echo, Version::V2),
            "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"hello\",7],\"id\":" + id(2) + "}");
  rpc::Call dict{"echo", {V::Dict({{"a", V::Bool(true)}})}};
  // In version 2 a lone Dict becomes the params object itself, without an array around it.
  EXPECT_EQ(jsonrpc::string_of_call(dict, Version::V2),
            "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":{\"a\":true},\"id\":" + id(3) + "}");
  // Version 1 writes both result and error, with null in the one that does not apply. Version 2
  // leaves that one out. The id is 0 unless the caller gives one, and responses take nothing from
  // the request counter.
  EXPECT_EQ(jsonrpc::string_of_response(rpc::success(V::String("ok"))), R"({"result":"ok","error":null,"id":0})");
  auto boom = rpc::failure(V::Enum({V::String("Internal_error"), V::String("boom")}));
  EXPECT_EQ(jsonrpc::string_of_response(boom), R"({"result":null,"error":["Internal_error","boom"],"id":0})");
  EXPECT_EQ(jsonrpc::string_of_response(rpc::success(V::Float(1.0)), V::String("x"), Version::V2),
            R"({"jsonrpc":"2.0","result":1.0,"id":"x"})");
  EXPECT_EQ(jsonrpc::string_of_response(boom, V::Int(4), Version::V2),
            R"({"jsonrpc":"2.0","error":["Internal_error","boom"],"id":4})");
  EXPECT_EQ(jsonrpc::to_string(json_of_response(boom, Version::V2)), R"({"jsonrpc":"2.0","error":["Internal_error","boom"],"id":0})");
  // Parameter shapes of version 2: only a single Dict becomes an object.
  EXPECT_EQ(jsonrpc::string_of_call({"f", {}}, Version::V2), "{\"jsonrpc\":\"2.0\",\"method\":\"f\",\"params\":[],\"id\":" + id(4) + "}");
  EXPECT_EQ(jsonrpc::string_of_call({"f", {V::Dict({}), V::Int(1)}}, Version::V2),
            "{\"jsonrpc\":\"2.0\",\"method\":\"f\",\"params\":[{},1],\"id\":" + id(5) + "}");
  // The data member appears only when it is passed, even if what is passed is an empty list.
  EXPECT_EQ(jsonrpc::to_string(json_of_error_object(-32600, "bad")), R"({"code":-32600,"message":"bad"})");
  EXPECT_EQ(jsonrpc::to_string(json_of_error_object(1, "m", V::Enum({}))), R"({"code":1,"message":"m","data":[]})");
}

TEST(JsonWriter, FirstRequestOfAProcessIsOne) {
  // In this style GoogleTest runs the binary again for the child process, so the counter starts
  // afresh. A plain fork would inherit the numbers already used by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status. Its comparisons run from left to right, so they use
  // ids 1, 2 and 3, and the third shows that both versions draw on one counter.
  EXPECT_EXIT(
      {
        bool ok = jsonrpc::string_of_call({"a", {}}) == R"({"method":"a","params":[],"id":1})" &&
                  jsonrpc::string_of_call({"a", {}}) == R"({"method":"a","params":[],"id":2})" &&
                  jsonrpc::string_of_call({"a", {}}, Version::V2) == R"({"jsonrpc":"2.0","method":"a","params":[],"id":3})";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(JsonReader, Values) {
  // Repeated keys are all kept, in their order, because a Dict is a list of pairs and not a map.
  EXPECT_EQ(of_string(R"( {"a":[1,-2,1.5,"s",true,null],"a":{}} )"),
            V::Dict({{"a", V::Enum({V::Int(1), V::Int(-2), V::Float(1.5), V::String("s"), V::Bool(true), V::Null()})},
                     {"a", V::Dict({})}}));
  EXPECT_EQ(of_string("9223372036854775807"), V::Int(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(of_string("-9223372036854775808"), V::Int(std::numeric_limits<std::int64_t>::min()));
  // An exponent makes the number a Float even when its value is whole.
  EXPECT_EQ(of_string("1e2"), V::Float(100.0));
  EXPECT_EQ(of_string("0.30000000000000004"), V::Float(0.1 + 0.2));
  // The explicit length of 3 keeps the final NUL byte, at which a plain C string would end.
  EXPECT_EQ(of_string("\"\\u00e9\\u0000\""), V::String(std::string("\xc3\xa9\0", 3)));
  EXPECT_TRUE(std::isnan(of_string("NaN").as_float()));
  EXPECT_EQ(of_string("[Infinity,-Infinity]"), V::Enum({V::Float(HUGE_VAL), V::Float(-HUGE_VAL)}));
  // With strict off, reading stops after the first complete value and ignores what follows, even
  // text that is not JSON.
  EXPECT_EQ(of_string("[1] x", false), V::Enum({V::Int(1)}));
  EXPECT_EQ(of_string("{}{", false), V::Dict({}));
  // The JSON tree keeps an integer outside the 64-bit range as its digits. The error comes only on
  // conversion to an RPC value.
  EXPECT_EQ(from_string("[99999999999999999999]"),
            Json{Json::Array{{Json{Json::Intlit{"99999999999999999999"}}}}});
  // Integer literals too long for a double are literals all the same, and
  // digits inside strings stay text.
  const std::string huge = "1" + std::string(400, '0');
  const Json huge_literals{Json::Array{{Json{Json::Intlit{huge}}, Json{Json::Intlit{"-" + huge}}, Json{std::int64_t{7}}}}};
  EXPECT_EQ(from_string("[" + huge + ",-" + huge + ",7]"), huge_literals);
  // The second string has an escaped quote before the digits. Code that took that quote for the
  // end of the string would treat the digits as a number.
  EXPECT_EQ(of_string("[\"" + huge + "\",\"\\\"" + huge + "\"]"), V::Enum({V::String(huge), V::String("\"" + huge)}));
  const char* a = "[true]";
  // Characters are pulled one at a time until std::nullopt marks the end; the lambda holds the
  // pointer by reference so that each call moves on.
  EXPECT_EQ(of_a([&]() -> std::optional<char> {
              if (*a) return *a++;
              return std::nullopt;
            }),
            V::Enum({V::Bool(true)}));
}

TEST(JsonReader, Errors) {
  // Blank input has its own message, and integers that do not fit 64 bits fail in conversion,
  // starting one past each limit. A run of 309 nines is also beyond the largest double, yet must
  // give the same error and not a syntax error.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Json.Parse_error(\"Blank input data\")"},
      {" \t\r\n ", "Json.Parse_error(\"Blank input data\")"},
      {"9223372036854775808", "Failure(\"Int64.of_string\")"},
      {"-9223372036854775809", "Failure(\"Int64.of_string\")"},
      {"[99999999999999999999999]", "Failure(\"Int64.of_string\")"},
      {std::string(309, '9'), "Failure(\"Int64.of_string\")"},
      {"-" + std::string(400, '9'), "Failure(\"Int64.of_string\")"},
      {"{\"a\":[1," + std::string(5000, '7') + "],\"b\":\"" + std::string(400, '8') + "\"}", "Failure(\"Int64.of_string\")"},
  };
  for (const auto& [text, exn] : cases) EXPECT_EQ(raised_text([&t = text] { of_string(t); }), exn) << text;
  // Syntax errors of every kind are the reader's parse error; none of them crashes.
  const std::string bad[] = {"[1] x", "{}{", "[1,", "{\"a\"", "\"abc", "tru", "[1,]", "{\"a\":1,}",
                             std::string("[1]\0x", 5), std::string("\"a\0\"", 4), "\"\x01\"", "[99999999999999999999999,",
                             std::string(600, '['), std::string(600, '{') + "}", "\xff\xfe", "1.", "-", "01",
                             "1e400", "1" + std::string(400, '0') + ".5", "[" + std::string(400, '9') + ",",
                             "[" + std::string(400, '9') + "x]", "0" + std::string(400, '9')};
  // Only the start of the message is compared, as the rest depends on the kind of error. Oversized
  // numbers with a fraction or exponent, such as 1e400, belong here, unlike plain integers of that
  // size.
  for (const auto& text : bad)
    EXPECT_TRUE(raised_text([&] { of_string(text); }).starts_with("Json.Parse_error(")) << text;
  // Nesting of exactly kMaxDepth is still accepted.
  EXPECT_NO_THROW(of_string(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  // A Tuple can occur in the JSON tree but has no RPC counterpart, so the conversion raises.
  EXPECT_EQ(raised_text([&] { json_to_rpc(Json{Json::Tuple{}}); }), "Jsonrpc.JsonToRpcError(_)");
}

TEST(JsonRequestReader, Accepts) {
  // Without a jsonrpc member the request counts as version 1. Unknown members such as x are
  // ignored.
  auto [v1, id1, c1] = version_id_and_call_of_string(R"({"method":"echo","params":["hello",7],"id":1,"x":0})");
  EXPECT_EQ(v1, Version::V1);
  EXPECT_EQ(id1, V::Int(1));
  EXPECT_EQ(c1, rpc::call("echo", {V::String("hello"), V::Int(7)}));
  auto [v2, id2, c2] = version_id_and_call_of_string(R"({"jsonrpc":"2.0","method":"m","params":{"a":1},"id":"x"})");
  EXPECT_EQ(v2, Version::V2);
  EXPECT_EQ(id2, V::String("x"));
  // An object in params becomes one Dict parameter, the reverse of what the writer does with a
  // lone Dict.
  EXPECT_EQ(c2.params, std::vector<V>{V::Dict({{"a", V::Int(1)}})});
  // Version 2 allows params to be left out, which means no parameters.
  EXPECT_EQ(call_of_string(R"({"jsonrpc":"2.0","method":"m","id":1})").params.size(), 0u);
  // For a repeated member the first one counts.
  EXPECT_EQ(call_of_string(R"({"method":"a","method":"b","params":[],"id":1})").name, "a");
}

TEST(JsonRequestReader, Messages) {
  auto mm = [](const char* m) { return std::string("Jsonrpc.Malformed_method_request(\"") + m + "\")"; };
  // The jsonrpc member must be exactly the string "2.0", so a trailing blank, a number or null is
  // refused. Version 1 requires params to be an array, while version 2 also takes an object. The
  // id must be an integer or a string. An integer too large for 64 bits keeps its conversion error
  // and is not reported as a malformed request.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", mm("Invalid request body")},
      {"{}", mm("Required field method is missing")},
      {R"({"method":1,"params":[],"id":1})", mm("Invalid field 'method' in request body")},
      {R"({"method":"m","jsonrpc":2,"params":[],"id":1})", mm("Invalid field 'jsonrpc' in request body")},
      {R"({"method":"m","jsonrpc":"2.0 ","params":[],"id":1})", mm("Invalid field 'jsonrpc' in request body")},
      {R"({"method":"m","jsonrpc":null,"params":[],"id":1})", mm("Invalid field 'jsonrpc' in request body")},
      {R"({"method":"m","id":1})", mm("Required field params is missing")},
      {R"({"method":"m","params":{},"id":1})", mm("Invalid field 'params' in request body")},
      {R"({"jsonrpc":"2.0","method":"m","params":3,"id":1})", mm("Invalid field 'params' in request body")},
      {R"({"method":"m","params":[]})", mm("Required field id is missing")},
      {R"({"method":"m","params":[],"id":null})", mm("Invalid field 'id' in request body")},
      {R"({"method":"m","params":[],"id":1.5})", mm("Invalid field 'id' in request body")},
      {R"({"method":"m","params":[],"id":[]})", mm("Invalid field 'id' in request body")},
      {"", "Json.Parse_error(\"Blank input data\")"},
      {R"({"method":"m","params":[18446744073709551616],"id":1})", "Failure(\"Int64.of_string\")"},
  };
  for (const auto& [text, exn] : cases)
    EXPECT_EQ(raised_text([&t = text] { version_id_and_call_of_string(t); }), exn) << text;
}

TEST(JsonResponseReader, Accepts) {
  EXPECT_EQ(response_of_string(R"({"result":"ok","error":null,"id":0})"), rpc::success(V::String("ok")));
  // When both members are null in version 1, the response is a success whose value is null.
  EXPECT_EQ(response_of_string(R"({"result":null,"error":null,"id":0})"), rpc::success(V::Null()));
  EXPECT_EQ(response_of_string(R"({"result":null,"error":["E"],"id":"i"})"), rpc::failure(V::Enum({V::String("E")})));
  EXPECT_EQ(response_of_string(R"({"jsonrpc":"2.0","result":null,"id":0})"), rpc::success(V::Null()));
  auto err = V::Dict({{"code", V::Int(1)}, {"message", V::String("m")}, {"data", V::Enum({})}});
  // The error object of version 2 is passed on whole as a Dict, extra data included.
  EXPECT_EQ(response_of_string(R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":[]},"id":0})"),
            rpc::failure(err));
  EXPECT_EQ(response_of_string(R"({"result":1,"error":null,"id":0} trailing)", false), rpc::success(V::Int(1)));
  std::FILE* f = std::tmpfile();
  std::fputs(R"( {"result":true,"error":null,"id":0} )", f);
  // The stream must be repositioned between writing and reading, and reading has to start at the
  // beginning.
  std::rewind(f);
  EXPECT_EQ(response_of_in_channel(f), rpc::success(V::Bool(true)));
  std::fclose(f);
}

TEST(JsonResponseReader, Messages) {
  // The message is pasted in as it stands, so quotes inside it must already carry the backslash
  // that the exception text gives them.
  auto mm = [](const char* m) { return std::string("Jsonrpc.Malformed_method_response(\"") + m + "\")"; };
  // Version 1 needs both result and error, with at least one of them null. Version 2 needs exactly
  // one to be present, so even "error":null beside a result is refused. A version 2 error must
  // also be an object with an integer code and a string message.
  const std::pair<std::string, std::string> cases[] = {
      {R"([1,"a"])", mm("<response_of_stream([1,\\\"a\\\"])>")},
      {R"({"result":1,"error":null})", mm("<id was not found>")},
      {R"({"result":1,"error":null,"id":null})", mm("id")},
      {R"({"jsonrpc":"2.0","result":1,"id":null})", mm("id")},
      {R"({"jsonrpc":"1.0","result":1,"error":null,"id":0})", mm("jsonrpc")},
      {R"({"error":null,"id":0})", mm("<result was not found>")},
      {R"({"result":1,"id":0})", mm("<error was not found>")},
      {R"({"result":1,"error":2,"id":0})", mm("<result=I(1)><error=I(2)>")},
      {R"({"jsonrpc":"2.0","result":1,"error":null,"id":0})", mm("<result=I(1)><error=N>")},
      {R"({"jsonrpc":"2.0","error":[],"id":0})", mm("Error object")},
      {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":0})", mm("<code was not found>")},
      {R"({"jsonrpc":"2.0","error":{"code":"1","message":"m"},"id":0})", mm("Error code")},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":0})", mm("<message was not found>")},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":2},"id":0})", mm("Error message")},
      {R"({"jsonrpc":"2.0","id":0})", mm("neither <result> nor <error> was found")},
      {"  ", "Json.Parse_error(\"Blank input data\")"},
  };
  for (const auto& [text, exn] : cases) EXPECT_EQ(raised_text([&t = text] { response_of_string(t); }), exn) << text;
  // The value comes from a callback, and a conversion error thrown inside it is reported as a
  // malformed response that shows the offending JSON.
  EXPECT_EQ(raised_text([&] { get_response([]() -> V { throw JsonToRpcError(Json{Json::Tuple{}}); }); }),
            mm("<unable to parse []>"));
}

// What RapidJSON alone reads: the JSON tree, converted.
V full(std::string_view text, bool strict) { return json_to_rpc(from_string(text, strict)); }

// What reading gave: the value in two printings that tell every kind and
// every byte apart, or the exception's text.
template <class F>
std::string outcome(F f) {
  // Values and exceptions both end up as text, so a single comparison covers success and failure
  // alike.
  return test::outcome_text(f, [](const V& v) { return rpc::to_string(v) + " " + jsonrpc::to_string(v); });
}

// The direct parser takes text of the usual shapes, blanks and simple
// escapes included, and gives what RapidJSON gives.
TEST(JsonDirectReader, TakesTheUsualTextAsTheFullReaderDoes) {
  // The second member is the strict flag. Without it a value may be followed by other text: "0123"
  // is accepted because a JSON number ends after a leading zero, leaving "123" as the remainder.
  // Integers of 18 digits are the longest ones here, and no number of that length can overflow 64
  // bits.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" [ ] ", true},
      {" {\r\n\"a\" : [ 1 , -2 , 0 , -0 , 1.5 , -1e3 , 2E+2 , 0.5e-290 , 1e290 , \"s\" , true , false , null ] ,"
       "\t\"a\":{ } } ",
       true},
      {R"("q\"b\\s\/b\bf\fn\nr\rt\t")", true},
      {R"({"k\n\"":"\\"})", true},
      {"\"\xc3\xa9\x7f\"", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {"[[[[{\"a\":[[]]}]]]]", true},
      {std::string(200, 'x').insert(0, "\"").append("\""), true},
      {"[1] x", false},
      {"1x", false},
      {"truex", false},
      {"0123", false},
      {"{}{", false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;  // not a binding: lambdas below use it
    const bool strict = c.second;
    // This shows that the direct parser really took the text. Without it, a silent fallback to
    // RapidJSON would let the next comparison pass on its own.
    EXPECT_TRUE(direct::value(text, strict).has_value()) << text;
    EXPECT_EQ(outcome([&] { return of_string(text, strict); }), outcome([&] { return full(text, strict); })) << text;
  }
}

// Every other text, errors included, is left to RapidJSON, which then
// reports exactly what it reports alone.
TEST(JsonDirectReader, LeavesTheRestToTheFullReader) {
  // One level deeper than the limit, with matching brackets, so that depth is the only thing wrong
  // with it.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \n ", true},
      {R"("\u00e9")", true},
      {R"("\ud83d\ude00")", true},
      {R"("\x")", true},
      {"1234567890123456789", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"99999999999999999999", true},
      {"1e291", true},
      {"1e-291", true},
      {"1e0001", true},
      {"1e400", true},
      {"NaN", true},
      {"-Infinity", true},
      {"[1,]", true},
      {"{\"a\":1,}", true},
      {"{\"a\" 1}", true},
      {"{a:1}", true},
      {"[01]", true},
      {"1.", true},
      {".5", true},
      {"+1", true},
      {"-", true},
      {"\"a\x01\"", true},
      {"\"a", true},
      {"[1] x", true},
      {std::string("[1]\0", 4), true},
      {std::string("\"a\0b\"", 5), true},
      {"tru", true},
      {"nul", true},
      {"\xef\xbb\xbf{}", true},
      {deep, true},
      {"1.x", false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;  // not a binding: lambdas below use it
    const bool strict = c.second;
    // An empty result means only that the direct parser declines the text, not that the text is
    // wrong; RapidJSON decides that.
    EXPECT_FALSE(direct::value(text, strict).has_value()) << text;
    EXPECT_EQ(outcome([&] { return of_string(text, strict); }), outcome([&] { return full(text, strict); })) << text;
  }
}

// Every generated value reads back as itself once Int32 became Int and
// DateTime became String, and reads as RapidJSON alone reads it.
TEST(JsonRoundTrip, GeneratedValues) {
  // The fixed seed repeats the same sequence on each run, so a failing value can be produced
  // again.
  testvalues::Generator gen(1234);
  for (int i = 0; i < 2000; ++i) {
    // Lists and Dicts nest at most four deep, as the generator makes only plain values at depth 0.
    // Its floats are finite, so no NaN can upset the equality checks below.
    V v = gen.value(4);
    std::string text = jsonrpc::to_string(v);
    V back = of_string(text);
    EXPECT_EQ(back, testvalues::json_normal(v)) << text;
    EXPECT_EQ(back, full(text, true)) << text;
    // Writing the value again must give the same text even though kinds have changed, since Int32
    // is written like Int and DateTime like String.
    EXPECT_EQ(jsonrpc::to_string(back), text);
  }
}

}  // namespace
}  // namespace q4::jsonrpc
