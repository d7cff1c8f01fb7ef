/*
 * Checks how XML-RPC calls, responses and single values are written as XML and read back. The
 * first tests pin down the written text, the values read and the wording of errors, and a table
 * drives the reading helpers one at a time. Later tests compare two readers: a direct one, tried
 * first, which gives up on what it does not take, and a full one that reads the rest and reports
 * errors. Passing a callback turns the direct reader off, which is how the comparisons obtain the
 * full reader's answer. Several tests also compare stderr, so each capture is opened before a read
 * and closed after it.
 */
#include "rpc/src/lib/xmlrpc.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "rpc/src/lib/internal/xmlrpc_direct.h"
#include "rpc/src/lib/internals.h"
#include "rpc/test/codec_values.h"
#include "testing/child.h"
#include "testing/expat_reads.h"
#include "testing/failure.h"

using q4::test::expat_bytes_read;

namespace q4::xmlrpc {
namespace {

using V = rpc::Value;

// A Parse_error as the tables below write it.
std::string parse_error_text(const Parse_error& e) { return "Parse_error(" + e.found() + " | " + e.expected() + ")"; }

// What f raised (a Parse_error as above), or "no failure".
template <class F>
std::string raised(F f) {
  // The result of f is dropped, so a document that reads well gives the same text whatever its
  // value. Exceptions of other types keep their own form, such as Failure("Int64.of_string") or
  // Xml.Error with a line and a column.
  return test::raised_text<Parse_error>(f, parse_error_text);
}

// The writer puts this declaration before calls and responses but not before a single value, so
// the tables of bare values below do without it.
const std::string kHead = "<?xml version=\"1.0\"?>";

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro of its own, while Clang answers through
// __has_feature. The flag widens the memory bound in the ReadsInPieces test.
constexpr bool kAsan = true;
#elif defined(__has_feature)
// This call stands in its own branch because a preprocessor without __has_feature could not parse
// it in a condition; such a compiler falls through to false.
constexpr bool kAsan = __has_feature(address_sanitizer);
#else
constexpr bool kAsan = false;
#endif

TEST(XmlEncode, KeepsTextWithoutReplacements) {
  // A hundred characters are too many for a string's internal buffer, so they live on the heap and
  // moving the string keeps their address. The equal pointers below then show that text with
  // nothing to replace comes back without a copy.
  std::string s(100, 'a');
  const char* data = s.data();
  std::string same = internals::encode(translate, std::move(s));
  EXPECT_EQ(same.data(), data);
  // The apostrophe, tab, newline and carriage return stay as they are, as do 0x7f and 0x80. The
  // control characters 0x01 and 0x1f are dropped, not escaped, because XML 1.0 has no way to write
  // them.
  EXPECT_EQ(internals::encode(translate, "a\"<>&'\t\n\r\x01\x1f\x7f\x80z"), "a&quot;&lt;&gt;&amp;'\t\n\r\x7f\x80z");
}

TEST(XmlWriter, WorkedExamples) {
  // An Int goes out as bare text without a type element, so a reader gets 7 back as a string. A
  // Bool keeps its type, written as 1 or 0.
  EXPECT_EQ(xmlrpc::string_of_call({"echo", {V::String("a<b"), V::Int(7), V::Bool(true)}}),
            kHead + "<methodCall><methodName>echo</methodName><params><param><value>a&lt;b</value></param><param>"
                    "<value>7</value></param><param><value><boolean>1</boolean></value></param></params></methodCall>");
  // Success and failure are both sent as a struct inside params: Status comes first, then Value or
  // ErrorDescription. An Int32 is written with an i4 element, unlike an Int.
  EXPECT_EQ(xmlrpc::string_of_response(rpc::success(V::Dict({{"name", V::String("x")}, {"n", V::Int32(5)}}))),
            kHead + "<methodResponse><params><param><value><struct><member><name>Status</name><value>Success</value>"
                    "</member><member><name>Value</name><value><struct><member><name>name</name><value>x</value>"
                    "</member><member><name>n</name><value><i4>5</i4></value></member></struct></value></member>"
                    "</struct></value></param></params></methodResponse>");
  EXPECT_EQ(xmlrpc::string_of_response(rpc::failure(V::Enum({V::String("Internal_error"), V::String("boom")}))),
            kHead + "<methodResponse><params><param><value><struct><member><name>Status</name><value>Failure</value>"
                    "</member><member><name>ErrorDescription</name><value><array><data><value>Internal_error</value>"
                    "<value>boom</value></data></array></value></member></struct></value></param></params>"
                    "</methodResponse>");
  EXPECT_EQ(xmlrpc::string_of_call({"f", {}}), kHead + "<methodCall><methodName>f</methodName><params></params></methodCall>");
  // Each pair is a value and its exact text. Sixteen digits would print 0.1 + 0.2 as 0.3, which
  // reads back as a different double, so that case needs the seventeenth digit. The string holding
  // 0x01 loses that character, and an empty list still gets its data element.
  const std::pair<V, std::string> cases[] = {
      {V::Float(0.1), "<value><double>0.1</double></value>"},
      {V::Float(2.0), "<value><double>2</double></value>"},
      {V::Null(), "<value><nil/></value>"},
      // Sixteen digits when they read back, else seventeen.
      {V::Float(0.1 + 0.2), "<value><double>0.30000000000000004</double></value>"},
      {V::Float(1e300), "<value><double>1e+300</double></value>"},
      {V::Float(HUGE_VAL), "<value><double>inf</double></value>"},
      {V::Float(-HUGE_VAL), "<value><double>-inf</double></value>"},
      {V::Float(std::nan("")), "<value><double>nan</double></value>"},
      {V::Int(-42), "<value>-42</value>"},
      {V::Bool(false), "<value><boolean>0</boolean></value>"},
      {V::String("\t\n\x01"), "<value>\t\n</value>"},
      {V::String(""), "<value></value>"},
      {V::DateTime("a&b"), "<value><dateTime.iso8601>a&amp;b</dateTime.iso8601></value>"},
      {V::Dict({{"k&", V::Enum({})}}), "<value><struct><member><name>k&amp;</name><value><array><data></data></array>"
                                       "</value></member></struct></value>"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(xmlrpc::to_string(v), text);
    // The same text is produced through a caller's own container: the first function makes it and
    // the second appends one piece. The pieces arrive as views, so they are copied into strings
    // here. Where the pieces are cut is left open; only their concatenation is compared.
    auto pieces = to_a([] { return std::vector<std::string>{}; },
                       [](std::vector<std::string>& t, std::string_view p) { t.emplace_back(p); }, v);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, text);
  }
  // Here the container is a plain string, which must end up equal to what string_of_response
  // returns.
  auto r = a_of_response([] { return std::string(); }, [](std::string& t, std::string_view p) { t.append(p); },
                         rpc::success(V::Null()));
  EXPECT_EQ(r, xmlrpc::string_of_response(rpc::success(V::Null())));
}

TEST(XmlReader, Values) {
  // Text without a type element is a string, so 42 is not read as a number. CR LF becomes a single
  // newline and the reference 65 becomes A, as XML prescribes. Struct members keep their order and
  // repeated names, a namespace prefix is ignored, and what follows the root element is not looked
  // at.
  const std::pair<std::string, V> cases[] = {
      {"<value><double>0.30000000000000004</double></value>", V::Float(0.1 + 0.2)},
      {"<value><double>1e+300</double></value>", V::Float(1e300)},
      {"<value>42</value>", V::String("42")},
      {"<value><i4>42</i4></value>", V::Int(42)},
      {"<value><i8>9223372036854775807</i8></value>", V::Int(std::numeric_limits<std::int64_t>::max())},
      {"<value><int>-3</int></value>", V::Int(-3)},
      {"<value>   </value>", V::String("   ")},
      {"<value>a\r\nb&amp;&#65;<![CDATA[<x>]]></value>", V::String("a\nb&A<x>")},
      {"<value/>", V::String("")},
      {"<value><string/></value>", V::String("")},
      {"<value><value/></value>", V::String("")},
      {"<value><array/></value>", V::Enum({})},
      {"<value><struct/></value>", V::Dict({})},
      {"<value><struct> \n </struct></value>", V::Dict({})},
      {"<value><nil/></value>", V::Null()},
      {"<value><boolean>1</boolean></value>", V::Bool(true)},
      {"<value><boolean>true</boolean></value>", V::Bool(true)},
      {"<value><boolean>0</boolean></value>", V::Bool(false)},
      {"<value><boolean>false</boolean></value>", V::Bool(false)},
      {"<value><string> s </string></value>", V::String(" s ")},
      {"<value><dateTime.iso8601>x&amp;</dateTime.iso8601></value>", V::DateTime("x&")},
      {"<value> <int>3</int> </value>", V::Int(3)},
      {"<value><struct><member><name/><value>v</value></member><member><name>a</name><value/></member>"
       "<member><name>a</name><value>2</value></member></struct></value>",
       V::Dict({{"", V::String("v")}, {"a", V::String("")}, {"a", V::String("2")}})},
      {"<value><array><data> <value>1</value>\n<value><i4>2</i4></value></data></array></value>",
       V::Enum({V::String("1"), V::Int(2)})},
      {"<!DOCTYPE value><x:value xmlns:x='u' a='1'><x:i4>1</x:i4></x:value> trailing <junk",
       V::Int(1)},
      {"<value><double>nan</double></value>", V::Null()},
  };
  for (const auto& [text, v] : cases) {
    // NaN is unequal to itself, so the comparison below could not pass. The Null in that row only
    // marks it, and the text tells it apart from the real nil row.
    if (v.is(rpc::Kind::Null) && text.find("nan") != std::string::npos) {
      EXPECT_TRUE(std::isnan(of_string(text).as_float()));
      continue;
    }
    EXPECT_EQ(of_string(text), v) << text;
  }
}

TEST(XmlReader, Messages) {
  // Columns count from zero and in characters, not bytes: the two opening tags take columns 0 to
  // 14, the two-byte letter is column 15, and the bad 0x01 is reported at 16. Integers refuse a
  // leading blank, and the i8 case is one above the largest 64-bit value.
  const std::pair<std::string, std::string> cases[] = {
      {"<foo/>", "Parse_error(open_tag(foo) | open_tag(value))"},
      {"<value><boolean>yes</boolean></value>", "Parse_error(data(yes) | boolean)"},
      {"<value><int> 5</int></value>", "Failure(\"Int64.of_string\")"},
      {"<value><i8>9223372036854775808</i8></value>", "Failure(\"Int64.of_string\")"},
      {"<value><double>x</double></value>", "Failure(\"float_of_string\")"},
      {"<value><array> </array></value>", "Parse_error(close_tag | open_tag)"},
      {"<value><int/></value>", "Parse_error(empty_int | int)"},
      {"<value><foo>1</foo></value>",
       "Parse_error(open_tag(foo) | open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/struct/nil))"},
      {"<value><nil>x</nil></value>", "Parse_error(data(x) | close_tag(nil))"},
      {"<value>x<int>3</int></value>", "Parse_error(open_tag(int) | close_tag(value))"},
      {"<value><string><b/></string></value>", "Parse_error(open_tag(b) | data)"},
      {"<value><array><value/></array></value>", "Parse_error(open_tag(value) | open_tag(data))"},
      {"<value><array><data>x</data></array></value>", "Parse_error(data(x) | open_tag)"},
      {"<value><struct><member><name>a</name></member></struct></value>", "Parse_error(close_tag | open_tag)"},
      {"<value><struct><member><value/></member></struct></value>", "Parse_error(open_tag(value) | open_tag(name))"},
      {"<value><string>\xc3\xa9\x01</string></value>", "Xml.Error(1, 16, \"not well-formed (invalid token)\")"},
      {"<value><string>x", "Xml.Error(1, 16, \"no element found\")"},
      {"", "Xml.Error(1, 0, \"no element found\")"},
  };
  for (const auto& [text, exn] : cases) EXPECT_EQ(raised([&t = text] { of_string(t); }), exn) << text;
}

TEST(XmlReader, CallsAndResponses) {
  // Blanks between elements are skipped, but the method name is taken as it stands, with its
  // surrounding blanks.
  EXPECT_EQ(call_of_string(kHead + "<methodCall>\n <methodName> f </methodName>\n<params>\n<param><value>  "
                                   "<int>3</int>  </value></param>\n</params></methodCall>"),
            rpc::call(" f ", {V::Int(3)}));
  auto resp = [](const std::string& body) { return kHead + "<methodResponse>" + body + "</methodResponse>"; };
  // Wraps one value as the single param of a response, the shape that both successes and ordinary
  // failures have.
  auto one = [&](const std::string& v) { return resp("<params><param>" + v + "</param></params>"); };
  // A Status of Success without a Value member is not unwrapped: the whole struct becomes the
  // contents.
  EXPECT_EQ(response_of_string(one("<value><struct><member><name>Status</name><value>Success</value></member>"
                                   "</struct></value>")),
            rpc::success(V::Dict({{"Status", V::String("Success")}})));
  // With both members present, the contents are the description alone and the Status member is
  // gone.
  EXPECT_EQ(response_of_string(one("<value><struct><member><name>Status</name><value>Failure</value></member>"
                                   "<member><name>ErrorDescription</name><value><array><data><value>X</value>"
                                   "</data></array></value></member></struct></value>")),
            rpc::failure(V::Enum({V::String("X")})));
  // A failure status without a description is still a failure.
  auto bare = V::Dict({{"Status", V::String("Failure")}});
  // With no description to take out, the error is the struct itself, Status member included.
  EXPECT_EQ(response_of_string(one("<value><struct><member><name>Status</name><value>Failure</value></member>"
                                   "</struct></value>")),
            rpc::failure(bare));
  // A param that is no struct has no status to look at and counts as a success.
  EXPECT_EQ(response_of_string(one("<value>7</value>")), rpc::success(V::String("7")));
  // A fault element is turned into an ordinary failure: a list of the word fault, the code and the
  // string, in this order.
  EXPECT_EQ(response_of_string(resp("<fault><value><struct><member><name>faultCode</name><value><int>4</int></value>"
                                    "</member><member><name>faultString</name><value>no</value></member></struct>"
                                    "</value></fault>")),
            rpc::failure(V::Enum({V::String("fault"), V::Int(4), V::String("no")})));
  // These contents survive the trip because booleans and strings are read back as the same kind.
  // An Int here would return as a String and the comparison would fail.
  for (const auto& r : {rpc::success(V::Dict({{"a", V::Bool(true)}})), rpc::failure(V::String("e"))})
    EXPECT_EQ(response_of_string(xmlrpc::string_of_response(r)), r);
  std::FILE* f = std::tmpfile();
  std::fputs(xmlrpc::string_of_response(rpc::success(V::Bool(true))).c_str(), f);
  // C requires a repositioning between writing to a stream and reading from it; without it the
  // reader would also start at the end of the text.
  std::rewind(f);
  EXPECT_EQ(response_of_in_channel(f), rpc::success(V::Bool(true)));
  std::fclose(f);
}

TEST(XmlReader, CallAndResponseMessages) {
  auto resp = [](const std::string& body) { return kHead + "<methodResponse>" + body + "</methodResponse>"; };
  // A second param is refused rather than ignored. A fault whose value is not a struct reports
  // that value as XML, and a fault struct lacking faultString ends in Not_found, not in a
  // Parse_error. Stray text before the body appears bare here, without the data( ) wrapping used
  // elsewhere.
  const std::pair<std::string, std::string> responses[] = {
      {resp("<params><param><value/></param><param><value/></param></params>"),
       "Parse_error(open_tag(param) | close_tag(params))"},
      {resp("<foo/>"), "Parse_error(open_tag(foo) | open_tag(fault/params))"},
      {resp(""), "Parse_error(close_tag | open_tag(fault/params))"},
      {resp("x"), "Parse_error(x | open_tag(fault/params))"},
      {resp("<fault><value>s</value></fault>"), "Parse_error(<value>s</value> | fault)"},
      {resp("<fault><value><struct><member><name>faultCode</name><value/></member></struct></value></fault>"),
       "Not_found"},
      {kHead + "<methodCall/>", "Parse_error(open_tag(methodCall) | open_tag(methodResponse))"},
  };
  for (const auto& [text, exn] : responses) EXPECT_EQ(raised([&t = text] { response_of_string(t); }), exn) << text;
  // The params element is required even for a call without arguments, and the method name must
  // come first.
  const std::pair<std::string, std::string> calls[] = {
      {"<methodCall><methodName>f</methodName></methodCall>", "Parse_error(close_tag | open_tag)"},
      {"<methodCall><params/></methodCall>", "Parse_error(open_tag(params) | open_tag(methodName))"},
      {"<methodCall><methodName>f</methodName><params><param/></params></methodCall>",
       "Parse_error(close_tag | open_tag)"},
  };
  for (const auto& [text, exn] : calls) EXPECT_EQ(raised([&t = text] { call_of_string(t); }), exn) << text;
  // The handler is written out here because the test needs the exception itself: it carries the
  // input at the point where reading stopped.
  try {
    of_string("<value><foo>x</foo>rest</value>");
    FAIL();
  } catch (const Parse_error& e) {
    // This function takes no argument and describes the exception being handled, so it has to be
    // called inside the handler.
    EXPECT_EQ(current_exn_text(), "Xmlrpc.Parse_error(\"open_tag(foo)\", \"open_tag(int/i8/i4/boolean/double/string/"
                                  "dateTime.iso8601/array/struct/nil)\", _)");
    // The unknown element's start tag has been consumed by the time of the error, so the text
    // shown starts with its contents and runs to the end of the document.
    EXPECT_EQ(pretty_string_of_error(e.found(), e.expected(), *e.input()),
              "Error: got 'open_tag(foo)' while 'open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/"
              "struct/nil)' was expected when processing 'x</foo>rest</value>'\n");
  }
}

// Each helper over a small document: what it gives, the callback's calls
// ("path=value"), and after "~" what it left of the input; or what it raised.
TEST(XmlReader, Helpers) {
  using Run = std::function<std::string(Input&, Accu&)>;
  struct Row {
    const char* name;
    std::string doc;
    // Does the reading and returns a printed result. It may leave input unread, since the rest is
    // printed and compared too.
    Run run;
    // The result, then the callback's calls, then the tilde and the rest. When the run raises,
    // only the error text stands here, without calls or rest.
    std::string want;
  };
  auto text = [](const V& v) { return rpc::to_string(v); };
  auto response = [&](const rpc::Response& r) { return (r.success ? "success " : "failure ") + text(r.contents); };
  // Reads a typed element's name only; its contents must be blank.
  auto name_only = [](Input& in) {
    // The function given to map_tags gets the element's name and reads nothing. Closing the
    // element afterwards therefore works only if blanks alone are left in it.
    return map_tags(in, [](std::string_view n) { return V::String("typed " + std::string(n)); });
  };
  const std::string any_type = "open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/struct/nil)";
  // Opens the root first so that skip_empty starts inside it. The dash stands for a helper that
  // has no result to print, and what matters is the rest of the input.
  const Run skip = [](Input& in, Accu&) {
    open_tag(in);
    skip_empty(in);
    return "-";
  };
  // The first call enters the root, so the second one meets whatever the row puts there: a start
  // tag, an end tag or text.
  const Run second_open = [](Input& in, Accu&) {
    open_tag(in);
    return std::string(open_tag(in));
  };
  const Run close_r = [](Input& in, Accu&) {
    open_tag(in);
    close_tag(in, "r");
    return "-";
  };
  const Run data = [](Input& in, Accu&) {
    open_tag(in);
    return "[" + std::string(get_data(in)) + "]";
  };
  // The inner function is needed only when an element is found inside the value. Plain or blank
  // text becomes a string without it, which is why "typed" shows up in just one of the expected
  // results.
  const Run value_of = [&](Input& in, Accu&) { return text(value(in, [&] { return name_only(in); })); };
  // The start tag is read here and only its name is passed on. The end tag is left for the caller,
  // as the rest printed in the boolean row shows.
  const Run typed = [&](Input& in, Accu& a) { return text(basic_types(in, a, open_tag(in))); };
  const Run success = [&](Input& in, Accu& a) { return response(response_of_success(in, a)); };
  const Run fault = [&](Input& in, Accu& a) { return response(response_of_fault(in, a)); };
  // The rows run independently, each on a new input. In the expected rest an empty element appears
  // as a start and an end tag, because the input is a sequence of signals and not the source text.
  const Row rows[] = {
      {"is_empty", "<r/>",
       [](Input&, Accu&) {
         std::string s;
         // Gives y, y, n, n: a carriage return does not count as blank. XML turns literal line
         // ends into newlines, so one can reach the reader only through a character reference.
         for (const char* t : {"", " \t\n", " x", "\r"}) s += is_empty(t) ? 'y' : 'n';
         return s;
       },
       "yynn ~ <r></r>"},
      {"skip_empty", "<r> \n\t<a/></r>", skip, "- ~ <a></a></r>"},
      {"skip_empty keeps text", "<r> x<a/></r>", skip, "- ~  x<a></a></r>"},
      {"open_tag skips declarations and blanks", "<!DOCTYPE r><r>\n <x:a xmlns:x='u' k='v'/></r>",
       second_open, "a ~ </a></r>"},
      {"open_tag at an end", "<r></r>", second_open, "Parse_error(close_tag | open_tag)"},
      {"open_tag at text", "<r>\"x\"\n</r>", second_open, "Parse_error(data(\\\"x\\\"\\n) | open_tag)"},
      {"close_tag", "<r> \n</r>", close_r, "- ~ "},
      {"close_tag does not compare names", "<r/>",
       [](Input& in, Accu&) {
         open_tag(in);
         // Closing with another name succeeds. The name serves the error message alone, since
         // expat has already refused documents whose tags do not match.
         close_tag(in, "q");
         return "-";
       },
       "- ~ "},
      {"close_tag at a start", "<r><a/></r>", close_r, "Parse_error(open_tag(a) | close_tag(r))"},
      {"close_tag at text", "<r> x</r>", close_r, "Parse_error(data( x) | close_tag(r))"},
      {"close_tag at a declaration", "<!DOCTYPE r><r/>", [](Input& in, Accu&) { close_tag(in, "r"); return "-"; },
       "Parse_error(dtd | close_tag(r))"},
      {"get_data", "<r> a &amp; b\r\n</r>", data, "[ a & b\n] ~ </r>"},
      {"get_data of an empty element", "<r/>", data, "[] ~ </r>"},
      {"get_data at a start", "<r><a/></r>", data, "Parse_error(open_tag(a) | data)"},
      {"get_data at a declaration", "<!DOCTYPE r><r/>", [](Input& in, Accu&) { return std::string(get_data(in)); },
       "Parse_error(dtd | data)"},
      {"map_tag", "<r> <a>x</a> y</r>",
       [](Input& in, Accu&) {
         open_tag(in);
         // The blank before the element is skipped, but the text after its end tag stays in the
         // input.
         return map_tag(in, "a", [&] { return std::string(get_data(in)); });
       },
       "x ~  y</r>"},
      {"map_tag of another name", "<b/>",
       [](Input& in, Accu&) { return map_tag(in, "a", [] { return std::string(); }); },
       "Parse_error(open_tag(b) | open_tag(a))"},
      {"map_tags", "<r><k>v</k> <string/></r>",
       [&](Input& in, Accu&) {
         open_tag(in);
         // Puts the name into the result, so that a call of this function can be told from a value
         // made without it.
         auto f = [&](std::string_view n) { return V::String(std::string(n) + "=" + std::string(get_data(in))); };
         // The two calls take the two elements in turn. The first gives k=v; the second meets the
         // empty string element and gives an empty string without calling f, which would have
         // printed "string=".
         std::string s = text(map_tags(in, f));
         return s + " " + text(map_tags(in, f));
       },
       "S(k=v) S() ~ </r>"},
      {"map_tags of an empty typed element", "<int/>", [&](Input& in, Accu&) { return text(name_only(in)); },
       "Parse_error(empty_int | int)"},
      {"empty_tag", "<r/>",
       [&](Input& in, Accu&) {
         std::string s;
         // These five names have a meaning when empty: two empty strings, a struct without
         // members, an empty list and null. The row after this one shows that an i4 has none and
         // is an error.
         for (const char* n : {"string", "value", "struct", "array", "nil"}) s += text(empty_tag(in, n)) + " ";
         return s;
       },
       "S() S() {} [] N  ~ <r></r>"},
      {"empty_tag of a typed name", "<r/>", [&](Input& in, Accu&) { return text(empty_tag(in, "i4")); },
       "Parse_error(empty_i4 | i4)"},
      {"value of an empty element", "<value/>", value_of, "S() ~ "},
      {"value of blank text", "<value>  </value>", value_of, "S(  ) ~ "},
      {"value of text", "<value> 1 </value>", value_of, "S( 1 ) ~ "},
      {"value of a typed element", "<value>\n <t> </t> </value>", value_of, "S(typed t) ~ "},
      {"value of text beside an element", "<value>x<t> </t></value>", value_of,
       "Parse_error(open_tag(t) | close_tag(value))"},
      {"value of another element", "<v/>", value_of, "Parse_error(open_tag(v) | open_tag(value))"},
      {"of_xml",
       "<value><struct><member><name>a</name><value><array><data><value><i4>1</i4></value></data></array></value>"
       "</member></struct></value>",
       [&](Input& in, Accu& a) { return text(of_xml(in, a)); }, "{a:[I(1)]} /a=I(1) /a=[I(1)] ={a:[I(1)]} ~ "},
      {"of_xmls", "<data> <value>1</value>\n<value><i4>2</i4></value> </data>",
       [&](Input& in, Accu& a) {
         // The list reader starts after the data start tag and stops in front of its end tag. Only
         // the i4 reaches the callback, because untyped text is not reported.
         open_tag(in);
         return text(V::Enum(of_xmls(in, a)));
       },
       "[S(1);I(2)] =I(2) ~ </data>"},
      {"members", "<struct> <member><name>k</name><value>v</value></member>\n<member><name/><value><i4>1</i4></value>"
                  "</member> </struct>",
       [&](Input& in, Accu& a) {
         // Members are read up to the struct's end tag, which stays in the input. An empty name is
         // accepted and gives a path with one empty component, printed as a lone slash.
         open_tag(in);
         return text(V::Dict(members(in, a)));
       },
       "{k:S(v);:I(1)} /=I(1) ~ </struct>"},
      {"members without a name", "<struct><member><value/></member></struct>",
       [&](Input& in, Accu& a) {
         // The name has to come before the value, so a member that starts with its value is
         // refused.
         open_tag(in);
         return text(V::Dict(members(in, a)));
       },
       "Parse_error(open_tag(value) | open_tag(name))"},
      {"basic_types", "<boolean>true</boolean>", typed, "B(true) =B(true) ~ </boolean>"},
      {"basic_types refuses a boolean", "<boolean>yes</boolean>", typed, "Parse_error(data(yes) | boolean)"},
      {"basic_types of a bad double", "<double>x</double>", typed, "Failure(\"float_of_string\")"},
      {"basic_types of an unknown element", "<foo>1</foo>", typed, "Parse_error(open_tag(foo) | " + any_type + ")"},
      {"make", "<r/>",
       [&](Input&, Accu& a) {
         // The path is set by hand to show what make does with it: the callback gets the path as
         // it stands and the value, and the same value is returned.
         a.path = {"a", "b"};
         return text(make(a, V::Int(1)));
       },
       "I(1) /a/b=I(1) ~ <r></r>"},
      {"response_of_success", "<params><param><value>x</value></param></params>", success, "success S(x) ~ "},
      {"response_of_success of a failure without its description",
       "<params><param><value><struct><member><name>Status</name><value>Failure</value></member></struct></value>"
       "</param></params>",
       success,
       "failure {Status:S(Failure)} ={Status:S(Failure)} ~ "},
      {"response_of_success with two params", "<params><param><value/></param><param><value/></param></params>",
       success,
       "Parse_error(open_tag(param) | close_tag(params))"},
      {"response_of_fault",
       "<fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member><member>"
       "<name>faultString</name><value>no</value></member></struct></value></fault>",
       fault,
       "failure [S(fault);I(4);S(no)] /faultCode=I(4) ={faultCode:I(4);faultString:S(no)} ~ "},
      {"response_of_fault of a string", "<fault><value>s</value></fault>",
       fault, "Parse_error(<value>s</value> | fault)"},
  };
  std::string seen;
  // Writes each call as a blank, the path with a slash before each component, and the printed
  // value. An empty path therefore leaves just the equals sign.
  const Callback cb = [&](const std::vector<std::string>& path, const V& v) {
    seen += " ";
    for (const auto& n : path) seen += "/" + n;
    seen += "=" + text(v);
  };
  for (const Row& r : rows) {
    // All rows share one callback and thus one string, so the calls of the row before have to be
    // removed.
    seen.clear();
    // The input is created outside the function below because its remainder is printed after the
    // run has finished with it.
    auto in = Input::of_string(r.doc);
    // A new accumulator for each row keeps the path set by the make row from reaching the rows
    // after it.
    Accu a(cb);
    EXPECT_EQ(test::outcome_text<Parse_error>(
                  [&] {
                    // The run is finished in a statement of its own, as the operands of + have no
                    // fixed order: in a single expression the calls and the rest could be taken
                    // before the helper had run.
                    std::string got = r.run(*in, a);
                    return got + seen + " ~ " + debug_input(*in);
                  },
                  std::identity(), parse_error_text),
              r.want)
        << r.name;
  }
}

TEST(XmlReader, DiagnosticLinePerValueLevel) {
  // The bad boolean sits inside three nested values: the param's list, the struct in it and the
  // boolean itself. Each level writes the same line on the way out, hence three copies of it
  // below.
  std::string text = "<methodCall><methodName>f</methodName><params><param><value><array><data><value><struct>"
                     "<member><name>a</name><value><boolean>2</boolean></value></member></struct></value></data>"
                     "</array></value></param></params></methodCall>";
  testing::internal::CaptureStderr();
  EXPECT_EQ(raised([&] { call_of_string(text); }), "Parse_error(data(2) | boolean)");
  std::string line = "Xmlrpc.Parse_error(\"data(2)\", \"boolean\", _)\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
  testing::internal::CaptureStderr();
  // The unfinished end tag starts at column 12, after 7 characters for the value tag, 4 for the i4
  // tag and the digit. This error is written once, as line and column.
  EXPECT_THROW(of_string("<value><i4>1</i4"), Xml_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Characters 1--12: unclosed token\n");
}

// Past the nesting limit the document is not read any further, and the
// refusal is written to stderr once, not once per level.
TEST(XmlReader, NestingLimitStopsReadingAndIsReportedOnce) {
  std::string deep;
  // Each level is 20 bytes, so the text has two million bytes, far more than a reader that stops
  // at the limit has any reason to take in.
  for (int i = 0; i < 100'000; ++i) deep += "<value><array><data>";
  const std::string line =
      "Xmlrpc.Parse_error(\"value nested deeper than " + std::to_string(kMaxDepth) + "\", \"value\", _)\n";
  // The refusal has to behave alike for a bare value and for one inside a call, where more
  // functions are on the way out and could repeat the line.
  for (const std::string& text : {deep, "<methodCall><methodName>f</methodName><params><param>" + deep}) {
    // This short text would pass the size check below if nothing were raised, but the stderr
    // comparison would then fail.
    std::string rest = "<not refused>";
    testing::internal::CaptureStderr();
    try {
      if (text.starts_with("<methodCall>")) call_of_string(text);
      else of_string(text);
    } catch (const Parse_error& e) {
      // Printing what is left drains the input held by the exception. A short rest shows that the
      // reader closed the document and did not merely stop looking at it.
      rest = debug_input(*e.input());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_LT(rest.size(), 1000u) << "the rest of the input was tokenised";
  }
}

// Elements of a list have the path of the list, without an index, and a container is reported
// after its contents. The texts u and the empty string get no call of their own, although they
// appear inside the list's value.
TEST(XmlReader, CallbackSeesTypedValuesInnermostFirst) {
  std::vector<std::string> seen;
  auto cb = [&](const std::vector<std::string>& path, const V& v) {
    std::string p;
    for (const auto& n : path) p += "/" + n;
    seen.push_back(p + "=" + rpc::to_string(v));
  };
  of_string("<value><struct><member><name>a</name><value><array><data><value><i4>1</i4></value><value>u</value>"
            "<value><string/></value></data></array></value></member></struct></value>",
            cb);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a=I(1)", "/a=[I(1);S(u);S()]", "={a:[I(1);S(u);S()]}"}))
      << ::testing::PrintToString(seen);
}

TEST(XmlReader, HostileInput) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE v [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<value>&b;</value>";
  // A declaration with entity definitions is itself an error, so the references in the value are
  // never expanded. The plain declarations in the tables above are skipped instead.
  EXPECT_EQ(raised([&] { of_string(laughs); }), "Parse_error(dtd | open_tag)");
  EXPECT_EQ(raised([&] { call_of_string(laughs); }), "Parse_error(dtd | open_tag)");
  // The declaration only names an external file and is passed over. The reference then fails where
  // it stands: 40 characters of declaration and 7 of the value tag put it at column 47.
  EXPECT_EQ(raised([&] { of_string("<!DOCTYPE v SYSTEM \"file:///etc/passwd\"><value>&x;</value>"); }),
            "Xml.Error(1, 47, \"undefined entity\")");
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<value><array><data>";
  // The refusal also writes to stderr; that output has its own test, so here it is captured and
  // dropped.
  testing::internal::CaptureStderr();
  EXPECT_EQ(raised([&] { of_string(deep); }),
            "Parse_error(value nested deeper than " + std::to_string(kMaxDepth) + " | value)");
  testing::internal::GetCapturedStderr();
  std::string binary;
  // Since 7919 is odd, each run of 256 steps yields every byte value exactly once, in scattered
  // order. The largest product is about 32 million and fits an int.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 7919 % 256);
  EXPECT_TRUE(raised([&] { of_string(binary); }).starts_with("Xml.Error("));
  std::string ok = xmlrpc::string_of_call({"f", {V::Dict({{"a", V::Enum({V::Int32(1), V::Float(0.5)})}})}});
  // Tries each proper prefix, from the empty text up to the one lacking just the last character.
  // The loop stops short of the full length, because the whole document reads well.
  for (std::size_t n = 0; n < ok.size(); ++n) {
    testing::internal::CaptureStderr();
    EXPECT_NE(raised([&] { call_of_string(ok.substr(0, n)); }), "no failure") << n;
    testing::internal::GetCapturedStderr();
  }
}

// A callback makes the readers skip the direct reader: with this one they
// read every document with the full reader alone.
Callback full() {
  return [](const std::vector<std::string>&, const V&) {};
}

// `v` with every date-time that would be written empty (an empty element,
// which reads as no value) replaced.
V writable(const V& v) {
  // The test is made on the text as written, not on the string held: the writer drops control
  // characters, so a date-time that is not empty can still come out as an empty element.
  if (v.is(rpc::Kind::DateTime) && testvalues::xml_text(v.as_datetime()).empty()) return V::DateTime("x");
  // Containers are rebuilt with the same function applied to each part, since such a date-time may
  // sit at any depth.
  if (v.is(rpc::Kind::Enum)) {
    rpc::Enum l;
    for (const auto& e : v.as_enum()) l.push_back(writable(e));
    return V::Enum(std::move(l));
  }
  if (v.is(rpc::Kind::Dict)) {
    rpc::Dict d;
    // Keys, their order and repeated names are kept; only the values can change.
    for (const auto& [k, e] : v.as_dict()) d.emplace_back(k, writable(e));
    return V::Dict(std::move(d));
  }
  return v;
}

// `bytes` of text holding '>', '-', '"' and line ends, which may all stand
// in a comment, a processing instruction and a value quoted with "'".
std::string long_text(std::size_t bytes) {
  std::string s;
  // The unit appended is 6 bytes long, so the result exceeds the size asked for by at most 5 and
  // the room reserved suffices. It holds whole units: it always ends with a newline, and neither
  // two hyphens in a row nor an apostrophe occurs in it, which would end a comment or a quoted
  // value early.
  s.reserve(bytes + 6);
  while (s.size() < bytes) s.append("x>-\"y\n");
  return s;
}

// The full reader gives expat the document in pieces: what it reads and
// where it finds an error do not depend on where the pieces end, also after
// and inside a token longer than several pieces, and expat's own copy of a
// document stays small.
TEST(XmlFullReader, ReadsInPieces) {
  const std::string big(100'000, 'x');
  const std::string t = long_text(300'000);
  const int after = static_cast<int>(std::count(t.begin(), t.end(), '\n')) + 1;  // the line after t
  std::string lines;
  for (int i = 0; i < 20'000; ++i) lines += "line\n";
  // "<value>" and the blanks take 65,533 bytes: the next token crosses the first piece's end.
  const std::string across = "<value>" + std::string(65'526, ' ');
  // A long text by its length and ends.
  auto shown = [](const std::string& s) {
    // The length is part of the short form, so text lost or doubled in the middle still changes
    // the result.
    return s.size() <= 80 ? s : s.substr(0, 30) + "..." + s.substr(s.size() - 30) + " (" + std::to_string(s.size()) + ")";
  };
  // Gives the exception's text and the stderr line together, as the loop below joins them. Both
  // have to carry the same position and message.
  auto error = [](int line, int column, const std::string& message) {
    const std::string at = std::to_string(line) + ", " + std::to_string(column);
    return "Xml.Error(" + at + ", \"" + message + "\") / Characters " + std::to_string(line) + "--" +
           std::to_string(column) + ": " + message + "\n";
  };
  struct Row {
    std::string doc;
    std::string want;  // the value or the error, and what went to stderr
  } rows[] = {
      {"<value>" + big + "</value>", shown("S(" + big + ")") + " / "},
      {across + "<i4>7</i4></value>", "I(7) / "},
      {across + "&amp;" + big + "&#65;</value>", shown("S(" + std::string(65'526, ' ') + "&" + big + "A)") + " / "},
      {"<value>" + lines + "</value>\n" + lines + "<junk/>", shown("S(" + lines + ")") + " / "},
      {"<value>" + big + "<</value>", error(1, 100008, "not well-formed (invalid token)")},
      {"<value>" + lines + "&bogus;</value>", error(20001, 0, "undefined entity")},
      {across + "<i4", error(1, 65533, "unclosed token")},
      {"<value>" + big + "</valu>", error(1, 100009, "mismatched tag")},
      {"<value><!--" + t + "-->x</value>", "S(x) / "},
      {"<value><?p " + t + "?>x</value>", "S(x) / "},
      {"<value><string a='" + t + "'>x</string></value>", "S(x) / "},
      {"<value><!--" + t + "-->\n</valu>", error(after + 1, 2, "mismatched tag")},
      {"<value><!--" + t + "--x--></value>", error(after, 2, "not well-formed (invalid token)")},
      {"<value><string a='" + t + "<'>x</string></value>", error(after, 0, "not well-formed (invalid token)")},
      {"<value><?p " + t, error(1, 7, "unclosed token")},
  };
  for (const Row& r : rows) {
    testing::internal::CaptureStderr();
    // The result is stored before the captured output is fetched below, because the read has to be
    // over by then. The callback keeps the direct reader out of this test.
    const std::string got =
        test::outcome_text([&] { return of_string(r.doc, full()); }, [&](const V& v) { return shown(rpc::to_string(v)); });
    EXPECT_EQ(got + " / " + testing::internal::GetCapturedStderr(), r.want) << r.doc.size();
  }
  // A fault the direct reader leaves to the full one, 16 MiB of it comments.
  std::string doc = kHead + "<methodResponse><fault>";
  while (doc.size() < (std::size_t{16} << 20)) doc += "<!-- a comment, which makes no signal -->";
  // The fault itself comes after all the comments, so the answer can be known only once the whole
  // document has been read.
  doc += "<value><struct><member><name>faultCode</name><value><int>4</int></value></member><member><name>"
         "faultString</name><value>no</value></member></struct></value></fault></methodResponse>";
  // Measures how far peak memory rises during the read. Reading the document as a success would be
  // wrong, and it aborts instead of yielding a figure.
  const std::int64_t growth = test::peak_memory_growth([&] {
    if (response_of_string(doc).success) std::abort();
  });
  // Under AddressSanitizer the shadow of the room the input reserves for its
  // signals (3.5 times the document's size, untouched) counts as well.
  const std::int64_t bound = (std::int64_t{4} << 20) + (kAsan ? static_cast<std::int64_t>(doc.size() / 2) : 0);
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, bound) << "a copy of the document is " << (doc.size() >> 20) << " MiB";
}

// Each call to expat reads an unfinished token again from its start: every
// reader gives a long token to expat in growing pieces, so that expat reads
// the document a few times over, not once more per piece (for these 1 MiB,
// about 8 times over in pieces of 64 KiB).
TEST(XmlReaders, ExpatReadsALongTokenAFewTimes) {
  // In pieces of 64 KiB this text would take 16 calls, and reading from the token's start each
  // time adds up to 1 + 2 + ... + 16 = 136 pieces, or 8.5 times its length. The bound of four
  // times used below rules that out.
  const std::string t = long_text(std::size_t{1} << 20);
  auto bytes_read = [](const std::function<void()>& read) {
    // The counter is shared and adds up over reads, so it is set to zero before each measurement.
    expat_bytes_read = 0;
    read();
    return expat_bytes_read;
  };
  for (const std::string& doc : {"<value><!--" + t + "-->x</value>", "<value><?p " + t + "?>x</value>",
                                 "<value><string a='" + t + "'>x</string></value>"}) {
    const auto most = static_cast<std::int64_t>(4 * doc.size());
    std::optional<V> direct_value, full_value;
    // Calls the direct reader by itself, so that no fallback to the full reader is counted with
    // it.
    const std::int64_t direct_reader = bytes_read([&] { direct_value = direct::value(doc); });
    const std::int64_t full_reader = bytes_read([&] { full_value = of_string(doc, full()); });
    // An empty optional is unequal to a value, so this also fails if the direct reader gave up on
    // the document.
    EXPECT_EQ(direct_value, V::String("x")) << doc.substr(0, 20);
    EXPECT_EQ(full_value, V::String("x")) << doc.substr(0, 20);
    EXPECT_LE(direct_reader, most) << doc.substr(0, 20);
    // The lower bound shows that the counter works: the full reader has to pass the whole document
    // to expat at least once. Without it, a count stuck at zero would meet the upper bounds.
    EXPECT_GE(full_reader, static_cast<std::int64_t>(doc.size())) << doc.substr(0, 20);
    EXPECT_LE(full_reader, most) << doc.substr(0, 20);
  }
  // A fault the direct reader leaves to the full one, as a string and from
  // a stream.
  std::string fault = kHead + "<methodResponse><fault><!--" + t +
                      "--><value><struct><member><name>faultCode</name><value><int>4</int></value></member><member>"
                      "<name>faultString</name><value>no</value></member></struct></value></fault></methodResponse>";
  // The bound covers the whole call, so the direct reader's vain attempt and the full reader's
  // pass have to stay within four times the size together.
  const auto most = static_cast<std::int64_t>(4 * fault.size());
  // Starts with the value that must not result, so the check below cannot pass on an untouched
  // variable.
  bool success = true;
  EXPECT_LE(bytes_read([&] { success = response_of_string(fault).success; }), most);
  EXPECT_FALSE(success);
  // The stream reads straight from the string's memory, so the string has to outlive it and stay
  // unchanged until the stream is closed.
  std::FILE* in = ::fmemopen(fault.data(), fault.size(), "r");
  ASSERT_NE(in, nullptr);
  // Set back to true because the read from the string has left false here, which would hide a
  // wrong answer from the stream.
  success = true;
  EXPECT_LE(bytes_read([&] { success = response_of_in_channel(in).success; }), most);
  EXPECT_FALSE(success);
  std::fclose(in);
}

// What reading gave: the value in two printings that tell every kind and
// every byte apart, or the exception's text.
template <class F>
std::string outcome(F f) {
  // Neither printing is enough alone: the XML form drops control characters and writes an Int 7
  // and a String 7 alike, while the first form names the kind.
  return test::outcome_text(f, [](const V& v) { return rpc::to_string(v) + " " + xmlrpc::to_string(v); });
}
std::string outcome_of_call(const std::function<rpc::Call()>& f) {
  // outcome prints values, so the name and the params are each wrapped in a list. This runs f
  // twice, and an error therefore shows up twice, which does no harm as both sides of a comparison
  // are built in the same way.
  return outcome([&] { return V::Enum({V::String(f().name)}); }) + outcome([&] { return V::Enum(f().params); });
}

// Reading `text` as a value gives the same outcome and the same stderr
// lines with the direct reader first as with the full reader alone.
void expect_value_read_alike(const std::string& text) {
  testing::internal::CaptureStderr();
  // Result and output of the first read are both stored before the second capture starts, since
  // googletest allows one stderr capture at a time.
  const std::string got = outcome([&] { return of_string(text); });
  const std::string said = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(got, outcome([&] { return of_string(text, full()); })) << text;
  EXPECT_EQ(said, testing::internal::GetCapturedStderr()) << text;
}

// The direct reader takes documents of the usual shapes, blanks, empty
// elements, references, comments and namespaces included, and gives what the
// full reader gives.
TEST(XmlDirectReader, TakesTheUsualDocumentsAsTheFullReaderDoes) {
  // Some of these differ from refused documents by a single blank: an array without content is
  // taken, but one holding just a space is not. An integer may be written in hexadecimal, and
  // bytes are decoded by the encoding that the document declares.
  const std::string values[] = {
      "<value>42</value>",
      "<value/>",
      "<value>   </value>",
      "<value>\r\n <int>-3</int>\r\n</value>",
      "<value><string/></value>",
      "<value><string> s </string></value>",
      "<value><value/></value>",
      "<value><value></value></value>",
      "<value><array/></value>",
      "<value><array></array></value>",
      "<value><array> <data> </data> </array></value>",
      "<value><struct/></value>",
      "<value><struct>\n</struct></value>",
      "<value><nil/></value>",
      "<value><nil> </nil></value>",
      "<value><boolean>1</boolean></value>",
      "<value><boolean>false</boolean></value>",
      "<value><i8>9223372036854775807</i8></value>",
      "<value><i4>0x1f</i4></value>",
      "<value><double>-1.5e3</double></value>",
      "<value><double>inf</double></value>",
      "<value><dateTime.iso8601>a&amp;b</dateTime.iso8601></value>",
      "<value><string>a<!--c-->b<![CDATA[<c>]]>&#65;<?pi x?>&lt;</string></value>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><value>\xe9</value>",
      "<x:value xmlns:x='u' a='1'><x:struct><x:member><x:name>k</x:name><x:value>v</x:value></x:member>"
      "</x:struct></x:value> junk after the root <",
      "<value><struct><member><name/><value/></member>\n <member> <name> a </name> <value><i4>1</i4></value> "
      "</member><member><name>a</name><value><array><data><value><struct/></value>\n<value>x</value></data>"
      "</array></value></member></struct></value>",
  };
  for (const auto& text : values) {
    // This check is needed besides the comparison: of_string falls back to the full reader, so the
    // outcomes would agree even if the direct reader refused everything.
    EXPECT_TRUE(direct::value(text).has_value()) << text;
    EXPECT_EQ(outcome([&] { return of_string(text); }), outcome([&] { return of_string(text, full()); })) << text;
  }
  // The params element may be empty in either spelling, and the method name may be empty as well.
  const std::string calls[] = {
      "<methodCall><methodName>f</methodName><params/></methodCall>",
      "<methodCall><methodName/><params></params></methodCall>",
      kHead + "\n<methodCall>\n <methodName> f </methodName>\n <params>\n  <param>\n   <value> <i4>1</i4> </value>\n"
              "  </param>\n  <param><value>2</value></param>\n </params>\n</methodCall>\n",
  };
  for (const auto& text : calls) {
    EXPECT_TRUE(direct::call(text).has_value()) << text;
    EXPECT_EQ(outcome_of_call([&] { return call_of_string(text); }),
              outcome_of_call([&] { return call_of_string(text, full()); }))
        << text;
  }
  auto resp = [](const std::string& v) { return kHead + "<methodResponse> <params> <param> " + v +
                                                " </param> </params> </methodResponse>"; };
  // A failure written by this library is an ordinary param with a Status member, so the direct
  // reader takes it just like a success. Only the fault form is left to the full reader.
  const std::string responses[] = {
      resp("<value>7</value>"),
      resp("<value><struct><member><name>Status</name><value>Success</value></member></struct></value>"),
      xmlrpc::string_of_response(rpc::success(V::Dict({{"a", V::Enum({V::Int32(1), V::Null()})}}))),
      xmlrpc::string_of_response(rpc::failure(V::Enum({V::String("E"), V::String("x")}))),
  };
  for (const auto& text : responses) {
    // The direct reader yields the param's value; telling success from failure happens in
    // response_of_string, which is why the comparison goes through that function.
    EXPECT_TRUE(direct::response_param(text).has_value()) << text;
    EXPECT_EQ(response_of_string(text), response_of_string(text, full())) << text;
  }
}

// Errors, document type declarations and faults are the full reader's: the
// direct reader gives up on them without a word, and the readers then report
// exactly what the full reader reports.
TEST(XmlDirectReader, LeavesTheRestToTheFullReader) {
  std::string deep;
  // The loop runs one step past the limit, giving kMaxDepth + 1 nested values, the fewest that are
  // too deep.
  for (int i = 0; i <= kMaxDepth; ++i) deep += "<value><array><data>";
  // Not every entry is malformed: the first is read well by the full reader, but the direct one
  // declines document type declarations. The others are errors, among them a value whose inner
  // value holds a blank, although the same document without the blank is taken.
  const std::string values[] = {
      "<!DOCTYPE value><value>1</value>",
      "<foo/>",
      "<value>x<int>3</int></value>",
      "<value><i4>1</i4><i4>2</i4></value>",
      "<value><i4>1</i4>x</value>",
      "<value><i4/></value>",
      "<value><i4> 1</i4></value>",
      "<value><boolean/></value>",
      "<value><boolean>yes</boolean></value>",
      "<value><double/></value>",
      "<value><dateTime.iso8601/></value>",
      "<value><value> </value></value>",
      "<value><nil>x</nil></value>",
      "<value><string><b/></string></value>",
      "<value><array> </array></value>",
      "<value><array><data/>x</array></value>",
      "<value><array><data/><data/></array></value>",
      "<value><array><data>x</data></array></value>",
      "<value><struct>x</struct></value>",
      "<value><struct><member><name>a</name></member></struct></value>",
      "<value><struct><member><value/><name/></member></struct></value>",
      "<value><struct><member><name>a<b/></name><value/></member></struct></value>",
      "<value><string>x",
      "",
      deep,
  };
  for (const auto& text : values) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(direct::value(text).has_value()) << text;
    // Any output here would come on top of the full reader's own lines, and the user would see
    // errors reported twice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_value_read_alike(text);
  }
  const std::string calls[] = {
      "<!DOCTYPE methodCall><methodCall><methodName>f</methodName><params/></methodCall>",
      "<methodCall><methodName>f</methodName></methodCall>",
      "<methodCall><params/></methodCall>",
      "<methodCall><methodName>f</methodName><params/><params/></methodCall>",
      "<methodCall><methodName>f</methodName><params><param/></params></methodCall>",
      "<methodCall><methodName>f</methodName><params><param><value/><value/></param></params></methodCall>",
      "<methodCall>x<methodName>f</methodName><params/></methodCall>",
      "<methodResponse/>",
  };
  for (const auto& text : calls) {
    // A single capture spans all the reads, so their output is only kept out of the log. For calls
    // just the outcomes are compared, not the lines written.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(direct::call(text).has_value()) << text;
    EXPECT_EQ(outcome_of_call([&] { return call_of_string(text); }),
              outcome_of_call([&] { return call_of_string(text, full()); }))
        << text;
    testing::internal::GetCapturedStderr();
  }
  auto resp = [](const std::string& body) { return kHead + "<methodResponse>" + body + "</methodResponse>"; };
  // The fault is the one entry that reads well. An empty params element is refused here, although
  // a call may have one, because a response needs exactly one param.
  const std::string responses[] = {
      resp("<fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member><member>"
           "<name>faultString</name><value>no</value></member></struct></value></fault>"),
      resp(""),
      resp("<params></params>"),
      resp("<params><param><value/></param><param><value/></param></params>"),
      resp("<params><param><value/></param></params><params/>"),
      resp("x<params><param><value/></param></params>"),
  };
  for (const auto& text : responses) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(direct::response_param(text).has_value()) << text;
    // The success flag is wrapped in a value because outcome prints values; errors are compared by
    // their text.
    EXPECT_EQ(outcome([&] { return V::Enum({V::Bool(response_of_string(text).success)}); }),
              outcome([&] { return V::Enum({V::Bool(response_of_string(text, full()).success)}); }))
        << text;
    testing::internal::GetCapturedStderr();
  }
}

// The plain scanner (xml-scan) reads plain documents and leaves other
// markup to expat: at every form around its edges, and at every length of a
// document holding them, both readers give the same value or the same error.
TEST(XmlDirectReader, ScannerEdgesReadAsTheFullReaderReadsThem) {
  // No expected result is given, as agreement is all that is asked. Many entries lie on either
  // side of a limit in XML: U+D7FF and U+E000 are characters while U+D800 between them is a
  // surrogate, and U+10FFFF is the last code point, so 110000 is refused, also as the bytes f4 90
  // 80 80. The bytes c0 af and e0 80 af are overlong forms of a slash, which UTF-8 forbids.
  const std::string texts[] = {
      "<value>a&lt;&gt;&amp;&quot;&apos;b</value>",
      "<value>&#65;&#x42;&#X43;&#0000067;&#x1F600;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;&#9;&#10;&#13;</value>",
      "<value>&#0;</value>",
      "<value>&#xD800;</value>",
      "<value>&#xFFFE;</value>",
      "<value>&#x110000;</value>",
      "<value>&#12345678;</value>",
      "<value>&#;</value>",
      "<value>&#x;</value>",
      "<value>&#1a;</value>",
      "<value>&nbsp;</value>",
      "<value>&lt</value>",
      "<value>a & b</value>",
      "<value>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x80</value>",
      "<value>\xc0\xaf</value>",
      "<value>\xe0\x80\xaf</value>",
      "<value>\xed\xa0\x80</value>",
      "<value>\xef\xbf\xbe</value>",
      "<value>\xef\xbf\xbf</value>",
      "<value>\xf4\x90\x80\x80</value>",
      "<value>\xc3</value>",
      "<value>\xff</value>",
      "<value>\x7f</value>",
      std::string("<value>a\0b</value>", 17),
      "<value>\x01</value>",
      "<value>a\rb</value>",
      "<value>a\r\nb</value>",
      "<value>]]></value>",
      "<value>]] ></value>",
      "<value>]</value>",
      "<value>a>b</value>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><value>1</value>",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><value>1</value>",
      "<?xml version='1.0'?><value>1</value>",
      "<?xml version=\"1.0\" standalone=\"yes\"?><value>1</value>",
      "<?xml version=\"1.1\"?><value>1</value>",
      " <?xml version=\"1.0\"?><value>1</value>",
      "<?xml-stylesheet href=\"x\"?><value>1</value>",
      "\xef\xbb\xbf<value>1</value>",
      " \r\n\t<value>1</value>",
      "x<value>1</value>",
      "<!-- c --><value>1</value>",
      "<value >1</value >",
      "<value\r\n>1</value\t>",
      "<value/ >",
      "<value / >",
      "< value>1</value>",
      "<value>1</ value>",
      "<value>1</valu>",
      "<value>1</value",
      "<value a=\"1\">1</value>",
      "<value><string/ ></value>",
      "<value><x:string>s</x:string></value>",
      "<value><string>s</string:x></value>",
      "<value><_x/></value>",
      "<value><1/></value>",
      "<value><struct><member><name>a&amp;b</name><value><i4>&#49;</i4></value></member></struct></value>",
      "<value><string>a</string></value> trailing <junk",
      "<value>1</value><value>2</value>",
  };
  for (const auto& text : texts) expect_value_read_alike(text);
  // Combines references, multi-byte letters, typed and empty elements, so that the cuts below fall
  // inside each of these forms.
  const std::string doc = kHead +
                          "<methodResponse><params><param><value><struct><member><name>k&amp;</name><value>"
                          "<array><data><value>caf\xc3\xa9 &#x1F600;</value><value><i4>7</i4></value><value/>"
                          "</data></array></value></member></struct></value></param></params></methodResponse>";
  // Includes both the empty text and the whole document. Cuts are made by bytes, so some fall in
  // the middle of a letter or a reference.
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    const std::string text = doc.substr(0, n);
    testing::internal::CaptureStderr();
    // Compares the contents or the error text; the lines on stderr are caught and not compared.
    EXPECT_EQ(outcome([&] { return response_of_string(text).contents; }),
              outcome([&] { return response_of_string(text, full()).contents; }))
        << n;
    testing::internal::GetCapturedStderr();
  }
}

// Generated calls and responses, as written and with blanks between all
// their elements, read the same through both readers.
TEST(XmlDirectReader, GeneratedDocumentsReadAsTheFullReaderReadsThem) {
  testvalues::Generator gen(7);
  auto blanked = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      // Adds a line end and a space between two adjacent tags. This can change the meaning, as an
      // empty string value becomes one holding blanks, so the results are compared between the
      // readers and not with the generated value. Brackets within text are escaped by the writer
      // and are not touched.
      if (text[i] == '>' && i + 1 < text.size() && text[i + 1] == '<') out += "\n ";
    }
    return out;
  };
  for (int i = 0; i < 500; ++i) {
    // The elements of a braced list are evaluated from left to right, so the generator is used in
    // the same order with every compiler.
    const rpc::Call c{"m", {writable(gen.value(4)), writable(gen.value(3))}};
    for (const std::string& text : {xmlrpc::string_of_call(c), blanked(xmlrpc::string_of_call(c))}) {
      auto d = direct::call(text);
      // Stops the test when the direct reader gave up, because the next line dereferences the
      // result.
      ASSERT_TRUE(d.has_value()) << text;
      EXPECT_EQ(*d, call_of_string(text, full())) << text;
    }
    // Odd rounds make a success from the first param and even rounds a failure from the second, so
    // both response forms are covered with generated contents.
    const rpc::Response r = i % 2 ? rpc::success(c.params[0]) : rpc::failure(c.params[1]);
    for (const std::string& text : {xmlrpc::string_of_response(r), blanked(xmlrpc::string_of_response(r))}) {
      ASSERT_TRUE(direct::response_param(text).has_value()) << text;
      EXPECT_EQ(response_of_string(text), response_of_string(text, full())) << text;
    }
  }
}

// Every generated value reads back in its documented XML form.
TEST(XmlRoundTrip, GeneratedValues) {
  testvalues::Generator gen(99);
  for (int i = 0; i < 2000; ++i) {
    V v = writable(gen.value(4));
    std::string text = xmlrpc::to_string(v);
    // The value read is compared with a normal form, not with v itself, because XML does not keep
    // every kind: an Int of -42 is written as bare text and returns as the String -42.
    EXPECT_EQ(of_string(text), testvalues::xml_normal(v)) << text;
  }
}

}  // namespace
}  // namespace q4::xmlrpc
