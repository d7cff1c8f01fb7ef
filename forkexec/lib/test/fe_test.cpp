/*
 * Pins down the JSON text of the messages in both directions, and the failure texts of the
 * decoder. Two helpers join the conversion between messages and RPC values to the JSON printer and
 * parser, so the tables can hold plain wire text. One test encodes and decodes the same rows, one
 * feeds the decoder spellings the encoder does not produce, and one feeds it malformed input. The
 * tests share no state and need no socket or process.
 */
#include "forkexec/lib/fe.h"

#include <gtest/gtest.h>

#include "rpc/src/lib/jsonrpc.h"
#include "testing/failure.h"

namespace q4::fe {
namespace {

std::string json(const ferpc& m) { return jsonrpc::to_string(rpc_of_ferpc(m)); }
// Failures from the parser or the decoder pass through to the caller; the failure table depends on
// that.
ferpc of_json(const std::string& text) { return ferpc_of_rpc(jsonrpc::of_string(text)); }

using q4::test::failure_of;

setup_cmd sample_setup() {
  setup_cmd c;
  c.cmdargs = {"/bin/echo", "hi"};
  c.env = {"PATH=/bin"};
  // The names are deliberately out of alphabetical order: the expected text lists b, a, mine, so a
  // map that sorted its entries would fail. A descriptor number travels as a one-element array, 2
  // as [2], and nullopt as [].
  c.id_to_fd_map = {{"b", 2}, {"a", 1}, {"mine", std::nullopt}};
  c.syslog_stdout = {true, "tag"};
  c.redirect_stderr_to_stdout = false;
  return c;
}

TEST(FeEncode, WireFormsRoundTrip) {
  struct Case {
    ferpc message;
    std::string text;
  };
  setup_cmd no_key = sample_setup();
  no_key.syslog_stdout = {false, std::nullopt};
  no_key.id_to_fd_map = {{"0", 0}, {"1", 1}, {"2", 2}};
  const std::vector<Case> cases = {
      {Cancel{}, R"("Cancel")"},
      {Exec{}, R"("Exec")"},
      {Log_reopen{}, R"("Log_reopen")"},
      {Dontwaitpid{}, R"("Dontwaitpid")"},
      {fe::Setup{sample_setup()},
       R"(["Setup",{"cmdargs":["/bin/echo","hi"],"env":["PATH=/bin"],"id_to_fd_map":{"b":[2],"a":[1],"mine":[]},)"
       R"("syslog_stdout":{"enabled":true,"key":"tag"},"redirect_stderr_to_stdout":false}])"},
      // No key: "syslog_stdout" has the single member "enabled"; three streams, three one-element arrays.
      {fe::Setup{no_key},
       R"(["Setup",{"cmdargs":["/bin/echo","hi"],"env":["PATH=/bin"],"id_to_fd_map":{"0":[0],"1":[1],"2":[2]},)"
       R"("syslog_stdout":{"enabled":false},"redirect_stderr_to_stdout":false}])"},
      {Setup_response{{"/var/x/fd_1"}}, R"(["Setup_response",{"fd_sock_path":"/var/x/fd_1"}])"},
      {Execed{4242}, R"(["Execed",4242])"},
      {Finished{Wexited{3}}, R"(["Finished",["WEXITED",3]])"},
      {Finished{Wsignaled{9}}, R"(["Finished",["WSIGNALED",9]])"},
      {Finished{Wstopped{19}}, R"(["Finished",["WSTOPPED",19]])"},
  };
  for (const auto& c : cases) {
    // Compared as exact text, so member order and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(json(c.message), c.text);
    EXPECT_EQ(of_json(c.text), c.message) << c.text;
  }
}

TEST(FeDecode, AcceptedForms) {
  // Message names match whatever their case, and so do member names, as FD_SOCK_PATH shows below.
  EXPECT_EQ(of_json(R"(["eXeCeD",7])"), ferpc(Execed{7}));
  EXPECT_EQ(of_json(R"("dontWAITpid")"), ferpc(Dontwaitpid{}));
  EXPECT_EQ(of_json(R"(["Setup_response",{"FD_SOCK_PATH":"/p"}])"), ferpc(Setup_response{{"/p"}}));
  EXPECT_EQ(of_json(R"(["finished",["wsignaled",15]])"), ferpc(Finished{Wsignaled{15}}));
  // An unknown member is skipped; of two equal members the later wins.
  EXPECT_EQ(setup_response_of_rpc(jsonrpc::of_string(R"({"x":1,"fd_sock_path":"/a","Fd_sock_path":"/b"})")),
            setup_response{"/b"});
  // A missing "key" decodes to nullopt, whereas a missing "enabled" is a failure.
  EXPECT_EQ(syslog_stdout_t_of_rpc(jsonrpc::of_string(R"({"enabled":true})")), (syslog_stdout_t{true, std::nullopt}));
  // Descriptor names are kept as written.
  const auto c = setup_cmd_of_rpc(jsonrpc::of_string(
      R"({"cmdargs":[],"env":[],"id_to_fd_map":{"AbC":[]},"syslog_stdout":{"enabled":false},)"
      R"("redirect_stderr_to_stdout":true})"));
  // Must be an ASSERT: the next line indexes the first element, which an empty map does not have.
  ASSERT_EQ(c.id_to_fd_map.size(), 1u);
  EXPECT_EQ(c.id_to_fd_map[0].first, "AbC");
}

// Message names appear in lower case in the expected texts, "Setup" as S(setup). A known name with
// the wrong number of arguments, such as ["Exec",1], gives the same failure as an unknown name.
TEST(FeDecode, Failures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("Setup")", "Unhandled pattern when unmarshalling variant type: found 'S(setup)'"},
      {R"(["Exec",1])", "Unhandled pattern when unmarshalling variant type: found '[S(exec);I(1)]'"},
      {R"(["Execed",1,2])", "Unhandled pattern when unmarshalling variant type: found '[S(execed);I(1);I(2)]'"},
      {R"("Spawn")", "Unhandled pattern when unmarshalling variant type: found 'S(spawn)'"},
      {R"(["Setup_response",[]])", "Expecting Rpc.Dict, but found '[]'"},
      {R"(["Setup",{"cmdargs":[],"env":[],"id_to_fd_map":{"a":[1,2]},"syslog_stdout":{"enabled":true},)"
       R"("redirect_stderr_to_stdout":true}])",
       "Expecting Rpc.Enum, but found '[I(1);I(2)]'"},
      {R"(["Setup",{"cmdargs":"x","env":[],"id_to_fd_map":{},"syslog_stdout":{"enabled":true},)"
       R"("redirect_stderr_to_stdout":true}])",
       "Expecting Rpc.Enum, but found 'S(x)'"},
      {R"(["Setup",{"cmdargs":[],"env":[],"id_to_fd_map":{},"syslog_stdout":{"key":"k"},)"
       R"("redirect_stderr_to_stdout":true}])",
       "Undefined field: Expecting 'enabled'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { of_json(c.text); }), c.message) << c.text;
}

}  // namespace
}  // namespace q4::fe
