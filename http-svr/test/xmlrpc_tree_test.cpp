/*
 * Checks the conversions between XML-RPC values and XML trees in both directions. Trees made by
 * the `to` builders are printed and compared with exact text, while the `from` readers are given
 * trees parsed from literal documents or made by the builders. Badly shaped documents sit in a
 * table next to the reader that must reject them and the error name expected, and a captured log
 * is compared with the exception. Method responses also pass through builder and reader in turn,
 * so that both sides agree on the status struct. The closing test covers the plain text
 * conversions.
 */
#include "http-svr/xmlrpc_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "http-svr/test/log_capture.h"

namespace q4::xmlrpc_tree {
namespace {

using http_svr::test::LogCapture;
using xml::parse_string;

std::string print(const Xml& x) { return xml::to_string(x); }

TEST(Builders, Goldens) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair holds a tree and its exact text. An empty string becomes a value with no child,
  // other strings are bare text without a string element, and integers are written as i4 although
  // the reader also takes int. An empty array still keeps its data element.
  const std::pair<Xml, std::string> cases[] = {
      {to::nil(), "<value><nil/></value>"},
      {to::string(""), "<value/>"},
      {to::string("a<b"), "<value>a&lt;b</value>"},
      {to::int_(-7), "<value><i4>-7</i4></value>"},
      {to::boolean(true), "<value><boolean>1</boolean></value>"},
      {to::boolean(false), "<value><boolean>0</boolean></value>"},
      {to::double_(0.1), "<value><double>0.1</double></value>"},
      {to::double_(1e300), "<value><double>1e+300</double></value>"},
      {to::double_(inf), "<value><double>inf</double></value>"},
      {to::double_(-inf), "<value><double>-inf</double></value>"},
      {to::double_(std::nan("")), "<value><double>NaN</double></value>"},
      {to::datetime("20240101T00:00:00Z"), "<value><dateTime.iso8601>20240101T00:00:00Z</dateTime.iso8601></value>"},
      {to::array({}), "<value><array><data/></array></value>"},
      {to::array({to::int_(1), to::string("x")}), "<value><array><data><value><i4>1</i4></value><value>x</value></data></array></value>"},
      {to::structure({{"a", to::nil()}, {"b", to::string("")}}),
       "<value><struct><member><name>a</name><value><nil/></value></member><member><name>b</name><value/></member>"
       "</struct></value>"},
      {to::methodCall("system.isAlive:u", {to::string("u")}),
       "<methodCall><methodName>system.isAlive:u</methodName><params><param><value>u</value></param></params>"
       "</methodCall>"},
      {to::methodCall("m", {}), "<methodCall><methodName>m</methodName><params/></methodCall>"},
  };
  // Text is compared, not trees, so another spelling of the same value, such as an open and close
  // pair for `<value/>`, fails too.
  for (const auto& [x, want] : cases) EXPECT_EQ(print(x), want);
}

TEST(Builders, MethodResponses) {
  // The prefix stops right after the name of the Value member, so that each expectation adds its
  // own value and the closing tags.
  const std::string success = "<methodResponse><params><param><value><struct><member><name>Status</name><value>Success"
                              "</value></member><member><name>Value</name>";
  // A Success without values still gets a Value member, holding the empty string. It therefore
  // reads back as a Success with one empty string, as the reader test below expects.
  EXPECT_EQ(print(to::methodResponse(Success{})), success + "<value/></member></struct></value></param></params></methodResponse>");
  EXPECT_EQ(print(to::methodResponse(Success{{to::int_(1)}})),
            success + "<value><i4>1</i4></value></member></struct></value></param></params></methodResponse>");
  // The error code and its parameters share one flat array, code first: SESSION_INVALID with {"x"}
  // gives two strings.
  EXPECT_EQ(print(to::methodResponse(Failure{"SESSION_INVALID", {"x"}})),
            "<methodResponse><params><param><value><struct><member><name>Status</name><value>Failure</value></member>"
            "<member><name>ErrorDescription</name><value><array><data><value>SESSION_INVALID</value><value>x</value>"
            "</data></array></value></member></struct></value></param></params></methodResponse>");
  // A Fault takes the place of params altogether, and its struct has faultCode and faultString
  // instead of a Status.
  EXPECT_EQ(print(to::methodResponse(Fault{-3, "bad"})),
            "<methodResponse><fault><value><struct><member><name>faultCode</name><value><i4>-3</i4></value></member>"
            "<member><name>faultString</name><value>bad</value></member></struct></value></fault></methodResponse>");
  // Raw puts its single value straight into the param, with no status struct around it.
  EXPECT_EQ(print(to::methodResponse(Raw{{to::nil()}})),
            "<methodResponse><params><param><value><nil/></value></param></params></methodResponse>");
  // Success takes at most one value and Raw exactly one. Two values for Success, and none or two
  // for Raw, must therefore throw instead of giving a malformed response.
  for (const response& r : {response(Success{{to::nil(), to::nil()}}), response(Raw{}), response(Raw{{to::nil(), to::nil()}})}) {
    // The exception is written q4::Failure because the bare name means the response alternative in
    // this namespace.
    try {
      to::methodResponse(r);
      // Without this line a builder that accepted the wrong count would let the test pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const q4::Failure& e) {
      EXPECT_EQ(e.message(), "To.methodResponse");
    }
  }
}

TEST(Readers, ValuesFromText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both spellings of the empty string, with and without a string element, must read the same.
  for (const char* s : {"<value/>", "<value><string/></value>"}) EXPECT_EQ(from::string(parse_string(s)), "") << s;
  for (const char* s : {"<value>abc</value>", "<value><string>abc</string></value>"})
    EXPECT_EQ(from::string(parse_string(s)), "abc") << s;
  EXPECT_EQ(from::int_(parse_string("<value><i4>-7</i4></value>")), -7);
  EXPECT_EQ(from::int_(parse_string("<value><int>7</int></value>")), 7);
  EXPECT_EQ(from::double_(parse_string("<value><double>0.5</double></value>")), 0.5);
  EXPECT_EQ(from::double_(parse_string("<value><double>-inf</double></value>")), -inf);
  EXPECT_EQ(from::double_(xml::parse_string(print(to::double_(inf)))), inf);
  // NaN differs from itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(from::double_(parse_string("<value><double>NaN</double></value>"))));
  // The text of a datetime is handed over as it stands: even "x" is accepted.
  EXPECT_EQ(from::datetime(parse_string("<value><dateTime.iso8601>x</dateTime.iso8601></value>")), "x");
  // The nil reader does not look at what the nil element contains.
  EXPECT_NO_THROW(from::nil(parse_string("<value><nil><ignored/></nil></value>")));
  // The reader takes four spellings, whereas the builder writes just 0 and 1. Other words fail, as
  // the "yes" row in kErrors shows.
  const std::pair<const char*, bool> bools[] = {{"0", false}, {"false", false}, {"1", true}, {"true", true}};
  for (const auto& [s, b] : bools)
    EXPECT_EQ(from::boolean(parse_string(std::string("<value><boolean>") + s + "</boolean></value>")), b) << s;
  // The element reader runs on the values in document order, and i4 and int may be mixed in one
  // array.
  EXPECT_EQ(from::array([](const Xml& v) { return from::int_(v); },
                        parse_string("<value><array><data><value><i4>1</i4></value><value><int>2</int></value>"
                                     "</data></array></value>")),
            (std::vector<std::int32_t>{1, 2}));
  // Members come back in document order as pairs of name and undecoded value, so the caller still
  // has to read the value. An empty name element is allowed and gives "".
  auto members = from::structure(parse_string(
      "<value><struct><member><name>a</name><value>1</value></member><member><name/><value/></member></struct></value>"));
  // ASSERT leaves the test here on a wrong size, before the indexing below could go out of range.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(from::string(members[0].second), "1");
  EXPECT_EQ(members[1].first, "");
  // The parameters come back as trees, equal to those passed in, and are not decoded.
  auto [name, params] = from::methodCall(to::methodCall("m", {to::int_(1), to::nil()}));
  EXPECT_EQ(name, "m");
  EXPECT_EQ(params, (std::vector<Xml>{to::int_(1), to::nil()}));
  // The shape is right but the number does not fit: 2147483648 is one more than the largest signed
  // 32-bit value, so the reader must throw and not wrap round.
  EXPECT_THROW(from::int_(parse_string("<value><i4>2147483648</i4></value>")), q4::Failure);
  EXPECT_THROW(from::double_(parse_string("<value><double>x</double></value>")), q4::Failure);
}

// One row of the error table. The document must be well-formed XML, because only the reader is
// meant to fail; `read` drops the result, and `name` must match the exception's name in full.
struct ErrorCase {
  const char* doc;
  std::function<void(const Xml&)> read;
  std::string name;
};

void str(const Xml& x) { from::string(x); }

// The name tells which check failed. "unbox" means an element with the wrong name or with
// unexpected attributes, which is why `<value a='1'>` is reported as not being 'value'.
// "singleton" means a number of children other than one and lists those found, so an empty boolean
// shows {}. "Status" covers a missing status, an unknown one (the match is case-sensitive) and a
// Success without its Value.
const ErrorCase kErrors[] = {
    {"<value a='1'>x</value>", str, "unbox: Element=value should contain 'value'"},
    {"<value a='1'><nil/></value>", from::nil, "unbox: Element=value should contain 'value'"},
    {"<value a='1'><i4>1</i4></value>", [](const Xml& x) { from::int_(x); }, "unbox: Element=value should contain 'value'"},
    {"<value><i4 a='1'>1</i4></value>", [](const Xml& x) { from::int_(x); }, "unbox: Element=i4 should contain 'i4'"},
    {"<value><double>1</double></value>", [](const Xml& x) { from::int_(x); },
     "unbox: Element=double should contain 'i4'"},
    {"<value a='1'><boolean>1</boolean></value>", [](const Xml& x) { from::boolean(x); },
     "unbox: Element=value should contain 'value'"},
    {"<value a='1'/>", [](const Xml& x) { from::double_(x); }, "unbox: Element=value should contain 'value'"},
    {"<value a='1'/>", [](const Xml& x) { from::datetime(x); }, "unbox: Element=value should contain 'value'"},
    {"<value a='1'/>", [](const Xml& x) { from::array(from::id, x); }, "unbox: Element=value should contain 'value'"},
    {"<value a='1'/>", [](const Xml& x) { from::structure(x); }, "unbox: Element=value should contain 'value'"},
    {"<value a='1'/>", [](const Xml& x) { from::value(from::id, x); }, "unbox: Element=value should contain 'value'"},
    {"<value><boolean/></value>", [](const Xml& x) { from::boolean(x); },
     "singleton: {} should be the singleton {boolean}"},
    {"<value><boolean>yes</boolean></value>", [](const Xml& x) { from::boolean(x); }, "boolean"},
    {"<value><boolean><x/></boolean></value>", [](const Xml& x) { from::boolean(x); }, "pcdata"},
    {"<value><string>a</string><x/></value>", str, "singleton: {Element=string, Element=x} should be the singleton {value}"},
    {"<value>\"q\"\n<x/></value>", str, "singleton: {PCData=\\\"q\\\"\\n, Element=x} should be the singleton {value}"},
    {"<value><array><data/><data/></array></value>", [](const Xml& x) { from::array(from::id, x); },
     "singleton: {Element=data, Element=data} should be the singleton {array}"},
    {"<value><struct><member><name>a</name></member></struct></value>", [](const Xml& x) { from::structure(x); },
     "pair "},
    {"<value><struct><member><name><b/></name><value/></member></struct></value>",
     [](const Xml& x) { from::structure(x); }, "From.name: should contain PCData"},
    {"<value><struct><member><n>a</n><value/></member></struct></value>", [](const Xml& x) { from::structure(x); },
     "unbox: Element=n should contain 'name'"},
    {"<methodCall><methodName><x/></methodName><params/></methodCall>", [](const Xml& x) { from::methodCall(x); },
     "pcdata"},
    {"<methodResponse><params><param><value/></param><param><value/></param></params></methodResponse>",
     [](const Xml& x) { from::methodResponse(x); }, "Expected single return value (struct status)"},
    {"<methodResponse><params><param><value><struct/></value></param></params></methodResponse>",
     [](const Xml& x) { from::methodResponse(x); }, "Status"},
    {"<methodResponse><params><param><value><struct><member><name>Status</name><value>success</value></member>"
     "<member><name>Value</name><value/></member></struct></value></param></params></methodResponse>",
     [](const Xml& x) { from::methodResponse(x); }, "Status"},
    {"<methodResponse><params><param><value><struct><member><name>Status</name><value>Success</value></member>"
     "</struct></value></param></params></methodResponse>",
     [](const Xml& x) { from::methodResponse(x); }, "Status"},
    {"<methodResponse><params><param><value><struct><member><name>Status</name><value>Failure</value></member>"
     "<member><name>ErrorDescription</name><value><array><data/></array></value></member></struct></value></param>"
     "</params></methodResponse>",
     [](const Xml& x) { from::methodResponse(x); }, "Empty array of error strings"},
    {"<methodResponse><params><param><value><struct><member><name>Status</name><value>Failure</value></member>"
     "<member><name>ErrorDescription</name><value><array><data><value><i4>1</i4></value></data></array></value>"
     "</member></struct></value></param></params></methodResponse>",
     [](const Xml& x) { from::methodResponse(x); }, "unbox: Element=i4 should contain 'string'"},
    {"<methodResponse><other/></methodResponse>", [](const Xml& x) { from::methodResponse(x); }, "response"},
    {"<methodResponse>text</methodResponse>", [](const Xml& x) { from::methodResponse(x); }, "response"},
    {"<methodResponse><params a='1'/></methodResponse>", [](const Xml& x) { from::methodResponse(x); },
     "unbox: Element=params should contain 'params'"},
    {"<methodResponse/>", [](const Xml& x) { from::methodResponse(x); },
     "singleton: {} should be the singleton {methodResponse}"},
};

TEST(Readers, ShapeErrorsAreLoggedAndNamed) {
  // The capture has to exist before the first reader runs, as each case looks for the line that
  // its own failure logged.
  LogCapture log;
  for (const auto& c : kErrors) {
    try {
      c.read(parse_string(c.doc));
      ADD_FAILURE() << c.doc;
    } catch (const RunTimeTypeError& e) {
      EXPECT_EQ(e.name(), c.name) << c.doc;
      // Only the start of the log line is compared, up to where the offending XML begins.
      EXPECT_TRUE(log.saw("Error: name='" + c.name + "'; xml= ")) << c.doc;
    }
  }
  // pcdata is called directly on an element where it needs text. The tree is small, so the
  // exception keeps it whole and it can be compared with the original.
  try {
    from::pcdata([](const std::string& s) { return s; }, to::nil());
    ADD_FAILURE();
  } catch (const RunTimeTypeError& e) {
    EXPECT_EQ(e.name(), "pcdata");
    EXPECT_EQ(e.tree(), to::nil());
    EXPECT_TRUE(log.saw("Error: name='pcdata'; xml= <value><nil/></value>"));
  }
  try {
    // The literal holds a real tab and a quote. The log must show them as a backslash with t and
    // as &quot;, and must show only the x element, not the value around it.
    from::string(parse_string("<value><x>a\tb\"</x></value>"));
    ADD_FAILURE();
  } catch (const RunTimeTypeError&) {
    EXPECT_TRUE(log.saw("xml= <x>a\\tb&quot;</x>"));  // the offending subtree, escaped
  }
  // Of a large subtree, the exception keeps its first nodes and the log its
  // first kExcerptBytes: neither holds the document.
  const Xml big = to::array(std::vector<Xml>(1 << 14, to::string(std::string(100, 's'))));
  const Xml& offending = big.element()->children[0];  // the array element in the value
  // With 16384 strings of 100 characters each, the array prints to more than 1.6 million
  // characters, so a full copy in the exception or the log would be noticed.
  try {
    from::string(big);
    ADD_FAILURE();
  } catch (const RunTimeTypeError& e) {
    EXPECT_EQ(e.name(), "unbox: Element=array should contain 'string'");
    const std::string kept = xml::to_string(e.tree());
    // The kept tree is cut short and its elements close early, so the two texts agree only up to
    // the cut. Comparing the first 1000 characters stays ahead of it.
    EXPECT_TRUE(xml::to_string(offending).starts_with(kept.substr(0, 1000)));
    // The limit is loose because the exception keeps a number of nodes, not of bytes.
    EXPECT_LT(kept.size(), 8 * kExcerptBytes);
    EXPECT_TRUE(log.saw(xml::excerpt(offending)));
  }
}

TEST(Readers, MethodResponses) {
  EXPECT_EQ(from::methodResponse(to::methodResponse(Success{{to::int_(1)}})), response(Success{{to::int_(1)}}));
  const Xml kept = to::methodResponse(Success{{to::array({to::string("a")})}});
  // Reading from a const tree must leave it intact, since the next check reads it again and
  // compares the result with that of a temporary copy.
  EXPECT_EQ(from::methodResponse(kept), response(Success{{to::array({to::string("a")})}}));
  EXPECT_EQ(from::methodResponse(Xml(kept)), from::methodResponse(kept));  // moved out of a copy
  EXPECT_EQ(from::methodResponse(to::methodResponse(Success{})), response(Success{{to::string("")}}));
  EXPECT_EQ(from::methodResponse(to::methodResponse(Failure{"SESSION_INVALID", {"x"}})),
            response(Failure{"SESSION_INVALID", {"x"}}));
  // A Failure without parameters is still valid: its array holds just the code "E". Only a wholly
  // empty array is refused, as kErrors shows.
  EXPECT_EQ(from::methodResponse(to::methodResponse(Failure{"E", {}})), response(Failure{"E", {}}));
  // The fault members may come in either order, and the first of two equal names wins, so the code
  // is 4 and not 5. The string and int spellings are accepted here too.
  EXPECT_EQ(from::methodResponse(parse_string(
                "<methodResponse><fault><value><struct><member><name>faultString</name><value><string>no</string>"
                "</value></member><member><name>faultCode</name><value><int>4</int></value></member>"
                "<member><name>faultCode</name><value><int>5</int></value></member></struct></value></fault>"
                "</methodResponse>")),
            response(Fault{4, "no"}));
  // A missing faultString raises Not_found, unlike the struct without a Status in kErrors, which
  // raises RunTimeTypeError.
  EXPECT_THROW(from::methodResponse(parse_string("<methodResponse><fault><value><struct><member><name>faultCode"
                                                 "</name><value><i4>1</i4></value></member></struct></value></fault>"
                                                 "</methodResponse>")),
               Not_found);
  // The first Status counts, and the Value is handed over undecoded.
  EXPECT_EQ(from::methodResponse(parse_string(
                "<methodResponse><params><param><value><struct><member><name>Status</name><value>Success</value>"
                "</member><member><name>Status</name><value>Failure</value></member><member><name>Value</name>"
                "<value><x a='1'/></value></member></struct></value></param></params></methodResponse>")),
            response(Success{{parse_string("<value><x a='1'/></value>")}}));
}

TEST(TextConversions, Records) {
  EXPECT_EQ(to_text().int64(-5), "-5");
  EXPECT_EQ(to_text().double_(0.1), "0.1");
  EXPECT_EQ(to_text().string("s"), "s");
  EXPECT_EQ(from_text().int64("42"), 42);
  EXPECT_EQ(from_text().double_("1e3"), 1000.0);
  // Text that is not a number must throw and not come back as some default.
  EXPECT_THROW(from_text().int64("x"), q4::Failure);
}

}  // namespace
}  // namespace q4::xmlrpc_tree
