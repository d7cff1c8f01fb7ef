// The Editions interface end to end: a request is decoded, dispatched through
// the interface's server and the answer encoded, over JSON-RPC and XML-RPC.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "brel-idl/lib/debug.h"
#include "q4d/lib/experimental_features.h"
#include "q4d/lib/q4daemon.h"
#include "q4d/lib/realq4.h"
#include "q4d/murane/edition_murane.h"
#include "rpc/src/lib/idl_client.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "testing/failure.h"
#include "testing/temp_directory.h"

namespace q4 {
namespace {

// Global because capture is a free function and has no fixture to write to. SetUp empties it, so
// each test starts without the lines of the one before.
std::vector<std::string> lines;
// Makes a string of its own from the view, so the text stays valid after the logging call returns.
void capture(debug::facility, debug::level, std::string_view line) { lines.emplace_back(line); }

// Wires the real service to the daemon's dispatch function inside the test process, with no socket
// or switch. Tests send rpc_ either encoded text, through json and xml, or ready values, through
// call, and look at the answer and at the captured log lines.
class Service : public ::testing::Test {
 protected:
  // The flag directory is the test's own empty one, so a test sees just the flags it writes. bind
  // comes before dispatch, which hands out the function the tests call.
  void SetUp() override {
    q4_interface::init();
    experimental_features::set_flag_directory(dir_);
    debug::set_line_writer(capture);
    lines.clear();
    daemon_.bind();
    rpc_ = daemon_.dispatch();
  }
  // The line writer outlives the fixture, so capture is taken out again.
  void TearDown() override {
    debug::set_line_writer(nullptr);
  }
  // The temporary stream is closed at the end of the statement, so the flag is on disk before the
  // next request.
  void flag(const std::string& name, const std::string& content) { std::ofstream(dir_ + "/" + name) << content; }

  // As the queue server answers: version 1, id 0.
  std::string json(const std::string& request) {
    // The encoder is given the response alone, so the request's id and version cannot reach the
    // answer.
    return jsonrpc::string_of_response(rpc_(jsonrpc::call_of_string(request)));
  }
  std::string xml(const std::string& request) { return xmlrpc::string_of_response(rpc_(xmlrpc::call_of_string(request))); }
  rpc::Response call(const std::string& method, std::vector<rpc::Value> params) { return rpc_({method, std::move(params)}); }
  // Gives the value in the typed notation of rpc::to_string, such as S(zinc) for a string. An
  // absent key yields a marker text, so that a comparison fails with a readable message.
  std::string param(const rpc::Response& r, const std::string& key) {
    for (const auto& [k, v] : r.contents.as_dict())
      if (k == key) return rpc::to_string(v);
    return "<missing>";
  }
  bool logged(const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Declaration order matters: dir_ is initialised from tmp_, and the handlers in daemon_ use
  // service_. Destruction runs the other way, so the directory outlives both.
  q4::test::TempDirectory tmp_{"q4svc"};
  std::string dir_ = tmp_.dir();
  realq4::Make<edition_murane::t> service_{edition_murane::record()};
  // The handlers capture this and are therefore tied to this fixture object; they just forward to
  // service_.
  q4daemon::Make daemon_{{
      [this](const std::string& d, const std::string& n, const q4_interface::string_pair_lst& p) {
        return service_.apply_edition(d, n, p);
      },
      [this](const std::string& d) { return service_.get_version(d); },
      [this](const std::string& d) { return service_.get_editions(d); },
  }};
  idl::Rpcfn rpc_;
};

TEST_F(Service, GetVersionOverJsonV1AndV2AndXml) {
  EXPECT_EQ(json(R"({"method":"get_version","params":["dbg"],"id":5})"),
            R"({"result":"2018.0829","error":null,"id":0})");
  EXPECT_EQ(json(R"({"jsonrpc":"2.0","method":"get_version","params":["dbg"],"id":"x"})"),
            R"({"result":"2018.0829","error":null,"id":0})");
  // XML-RPC wraps the result in a struct of Status and Value, where JSON-RPC has the result and
  // error fields.
  EXPECT_EQ(xml("<?xml version=\"1.0\"?><methodCall><methodName>get_version</methodName><params><param>"
                "<value><string>dbg</string></value></param></params></methodCall>"),
            "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>Status</name>"
            "<value>Success</value></member><member><name>Value</name><value>2018.0829</value></member>"
            "</struct></value></param></params></methodResponse>");
}

TEST_F(Service, GetEditions) {
  const std::string answer = json(R"({"method":"get_editions","params":["dbg"],"id":1})");
  const std::string head =
      R"({"result":[{"order":0,"code":"ZINC","official_title":"Murane Halvard","title":"zinc"},{"order":50,"code":"CBTS",)";
  EXPECT_EQ(answer.substr(0, head.size()), head);
  // The expected tail is 23 characters long. Only both ends of the text are compared here; the
  // entries are looked at below as values.
  EXPECT_EQ(answer.substr(answer.size() - 23), R"(}],"error":null,"id":0})");
  const auto r = call("get_editions", {rpc::Value::String("dbg")});
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.contents.as_enum().size(), 7u);
  // The list is not sorted by order: entry 1 has order 50, while entry 3 has 10.
  EXPECT_EQ(rpc::to_string(r.contents.as_enum()[3]),
            "{order:I(10);code:S(NKLS);official_title:S(Murane Halvard Nickel Edition per-socket);"
            "title:S(nickel-per-socket)}");
}

TEST_F(Service, ApplyEditionZinc) {
  const auto r = call("apply_edition", {rpc::Value::String("dbg"), rpc::Value::String("zinc"), rpc::Value::Dict({})});
  ASSERT_TRUE(r.success) << rpc::to_string(r.contents);
  const auto& d = r.contents.as_dict();
  // The tests rely on the position of the entries: 0 holds the experimental features, 1 the
  // additional ones, 2 the sarn ones and 3 the edition name.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].first, "experimental_features");
  EXPECT_EQ(d[3].first, "edition_name");
  EXPECT_EQ(param(r, "edition_name"), "S(zinc)");
  const auto& sarn = d[2].second.as_dict();
  EXPECT_EQ(sarn.size(), 44u);
  auto value = [](const rpc::Dict& m, const std::string& key) {
    for (const auto& [k, v] : m)
      if (k == key) return v.as_string();
    return std::string("<missing>");
  };
  // Values are the strings "true" and "false", not booleans. The restrict_ keys are inverted:
  // "false" means that the edition has the feature.
  EXPECT_EQ(value(sarn, "restrict_vlan"), "false");
  EXPECT_EQ(value(sarn, "enable_qha"), "false");
  EXPECT_EQ(value(sarn, "restrict_hzg"), "true");
  const auto& additional = d[1].second.as_dict();
  EXPECT_EQ(additional.size(), 17u);
  EXPECT_EQ(value(additional, "restrict_porvane"), "true");
  // Without a current_edition parameter no change is logged.
  EXPECT_FALSE(logged("Changing from"));
}

// The whole answer to apply_edition for each edition, as the queue transport
// sends it, without flags: data/apply_edition/<edition>.json.
TEST_F(Service, ApplyEditionAnswersPerEdition) {
  for (const char* edition :
       {"zinc", "cobalt-per-socket", "cobalt-per-user", "nickel-per-socket", "argon", "argon-plus", "argon-cloud"}) {
    const std::string golden = std::string(Q4D_TEST_DATA) + "/apply_edition/" + edition + ".json";
    // The first literal ends just after an opening quote and the second begins with the closing
    // one, so the edition name lands between quotes.
    const std::string answer =
        json(std::string(R"({"method":"apply_edition","params":["dbg",")") + edition + R"(",{}],"id":1})");
    std::ifstream in(golden);
    std::string expected;
    // getline drops the line end, so a final newline in the data file makes no difference. A
    // missing file leaves expected empty and the comparison fails.
    std::getline(in, expected);
    EXPECT_EQ(answer, expected) << edition;
  }
}

TEST_F(Service, ApplyEditionAliasesAndChanges) {
  auto apply = [&](const std::string& name, rpc::Dict params) {
    return call("apply_edition", {rpc::Value::String("dbg"), rpc::Value::String(name), rpc::Value::Dict(std::move(params))});
  };
  // "cobalt" is an alias of the current edition. The editions are compared after parsing, not by
  // name, so nothing counts as changed.
  auto r = apply("cobalt", {{"current_edition", rpc::Value::String("cobalt-per-socket")}});
  EXPECT_EQ(param(r, "edition_name"), "S(cobalt-per-socket)");
  EXPECT_FALSE(logged("Changing from"));
  r = apply("nickel-per-socket", {{"current_edition", rpc::Value::String("zinc")}});
  EXPECT_TRUE(logged("Changing from 'zinc' to 'nickel-per-socket' edition..."));
  // Drops the earlier message, so the next check sees only lines from the last call.
  lines.clear();
  // "Zinc" does not parse as an edition. As the edition to apply it would be refused, but as
  // current_edition it lets the call succeed, with zinc logged as the old edition.
  r = apply("argon", {{"current_edition", rpc::Value::String("Zinc")}});
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(logged("Changing from 'zinc' to 'argon' edition..."));
}

// Each client flavour of the interface, wired to the daemon's own dispatch
// function, gets what the service answers and the interface's errors.
TEST_F(Service, EditionsClientsOfEveryFlavourOverTheDispatchFunction) {
  // Taken straight from the service without any encoding, so equality below shows that a value
  // survives the way through the client and the dispatch function.
  const q4_interface::edition_info zinc = service_.apply_edition("dbg", "zinc", {});
  const q4_interface::errors refused = q4_interface::Invalid_edition{"Zinc"};
  const std::string raised = R"(Q4_interface.Q4_error([S(Invalid_edition);S(Zinc)]))";

  // This flavour gets the dispatch function once, at construction, and throws the interface's
  // errors.
  idl::GenClientExnRpc exn_rpc(rpc_);
  q4_interface::RPC_API<idl::GenClientExnRpc> a(exn_rpc);
  EXPECT_EQ(a.apply_edition("dbg", "zinc", {}), zinc);
  EXPECT_EQ(test::raised_text([&] { return a.apply_edition("dbg", "Zinc", {}); }), raised);
  EXPECT_EQ(a.get_editions("dbg"), service_.get_editions("dbg"));
  EXPECT_EQ(a.get_version("dbg"), "2018.0829");

  // Here the dispatch function is passed with each call; errors are still thrown.
  idl::GenClientExn exn;
  q4_interface::RPC_API<idl::GenClientExn> b(exn);
  EXPECT_EQ(b.apply_edition(rpc_)("dbg", "zinc", {}), zinc);
  EXPECT_EQ(test::raised_text([&] { return b.apply_edition(rpc_)("dbg", "Zinc", {}); }), raised);

  // This flavour returns an expected value: a refusal comes back as unexpected(refused) and
  // nothing is thrown.
  idl::GenClient plain;
  q4_interface::RPC_API<idl::GenClient> c(plain);
  EXPECT_EQ(c.apply_edition(rpc_)("dbg", "zinc", {}), zinc);
  EXPECT_EQ(c.apply_edition(rpc_)("dbg", "Zinc", {}), tl::unexpected(refused));
  EXPECT_EQ(c.get_version(rpc_)("dbg"), "2018.0829");
}

TEST_F(Service, TheDaemonHasNoOptionsOrResourcesOfItsOwn) {
  EXPECT_TRUE(daemon_.options.empty());
  EXPECT_TRUE(daemon_.resources.empty());
}

TEST_F(Service, Errors) {
  // An unknown edition.
  EXPECT_EQ(json(R"({"method":"apply_edition","params":["dbg","Zinc",{}],"id":1})"),
            R"({"result":null,"error":["Invalid_edition","Zinc"],"id":0})");
  // The refusal is also logged, in the text form of the exception.
  EXPECT_TRUE(logged("Q4_interface.Q4_error([S(Invalid_edition);S(Zinc)])"));
  // Too few parameters and a wrong parameter type become internal errors.
  EXPECT_EQ(json(R"({"method":"apply_edition","params":["dbg","zinc"],"id":1})"),
            R"x({"result":null,"error":["Internal_error","Idl.MarshalError(\"Incorrect number of arguments\")"],"id":0})x");
  // The JSON number 7 decodes to an integer value, shown as I(7). The raw string needs the x
  // delimiter because its text contains a parenthesis followed by a quote, which would end it
  // early.
  EXPECT_EQ(json(R"({"method":"get_version","params":[7],"id":1})"),
            R"x({"result":null,"error":["Internal_error","Idl.MarshalError(\"Expected string, got 'I(7)'\")"],"id":0})x");
  EXPECT_EQ(xml("<?xml version=\"1.0\"?><methodCall><methodName>apply_edition</methodName><params>"
                "<param><value>d</value></param><param><value>nope</value></param>"
                "<param><value><struct></struct></value></param></params></methodCall>"),
            "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>Status</name>"
            "<value>Failure</value></member><member><name>ErrorDescription</name><value><array><data>"
            "<value>Invalid_edition</value><value>nope</value></data></array></value></member></struct></value>"
            "</param></params></methodResponse>");
  // An unknown method leaves the dispatch function.
  try {
    // There is no response to encode in this case, so the exception passes through json, and each
    // transport has to handle it in its own way.
    json(R"({"method":"set_edition","params":["dbg"],"id":1})");
    FAIL();
  } catch (const idl::UnknownMethod& e) {
    EXPECT_EQ(exn_text(e), R"(Idl.UnknownMethod("set_edition"))");
  }
}

TEST_F(Service, FlagsJoinTheAnswer) {
  // A file's name is the flag and its content the state, 0 for off and 1 for on. So hzg with "0"
  // gives restrict_hzg true, and vlan with "1" gives restrict_vlan false.
  flag("hzg", "0");
  flag("vlan", "1");
  flag("cifs", "0");
  flag("sample", "1");
  flag("run.sh", "0");
  const auto r = call("apply_edition", {rpc::Value::String("dbg"), rpc::Value::String("zinc"), rpc::Value::Dict({})});
  ASSERT_TRUE(r.success);
  const auto& d = r.contents.as_dict();
  const auto& sarn = d[2].second.as_dict();
  const auto& additional = d[1].second.as_dict();
  auto value = [](const rpc::Dict& m, const std::string& key) {
    for (const auto& [k, v] : m)
      if (k == key) return rpc::to_string(v);
    return std::string("<missing>");
  };
  EXPECT_EQ(value(sarn, "restrict_hzg"), "S(true)");
  EXPECT_EQ(value(sarn, "restrict_vlan"), "S(false)");
  EXPECT_EQ(value(additional, "restrict_cifs"), "S(true)");
  // The answer without flags has 17 entries. cifs takes the place of an existing one, while sample
  // is no known feature and is appended, which makes 18.
  ASSERT_EQ(additional.size(), 18u);
  EXPECT_EQ(rpc::to_string(rpc::Value::Dict({additional.back()})), "{restrict_sample:S(false)}");
  // Five files were written but four flags are reported: run.sh leaves no entry.
  EXPECT_EQ(d[0].second.as_dict().size(), 4u);
  // The flag itself is reported uninverted and as a boolean, unlike the restrict_ strings.
  EXPECT_EQ(value(d[0].second.as_dict(), "hzg"), "B(false)");
}

TEST_F(Service, UnreadableFlagIsAnInternalError) {
  // A directory among the flags can be listed but not read as a file, and this holds for root too.
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  const auto r = call("apply_edition", {rpc::Value::String("dbg"), rpc::Value::String("zinc"), rpc::Value::Dict({})});
  // The failure comes back as a response with the error's name first; no exception leaves the
  // dispatch function.
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.contents.as_enum()[0], rpc::Value::String("Internal_error"));
  EXPECT_TRUE(logged("dbg failed with exception"));
}

}  // namespace
}  // namespace q4
