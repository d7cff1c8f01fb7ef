/*
 * Checks the conversions between the message switch's protocol types and rpc::Value, in both
 * directions and through JSON text. Encoding is compared with exact strings, so field names, their
 * order and the omission of absent fields are pinned. Decoding is looser than encoding: it takes
 * other letter cases, numbers given as strings and missing optional fields, and otherwise fails
 * with an exact message. The round trips then tie both directions together.
 */
#include "message-switch/core/protocol.h"

#include <gtest/gtest.h>

#include "rpc/src/lib/jsonrpc.h"
#include "testing/failure.h"

namespace q4::message_switch_core::protocol {
namespace {

using rpc::Value;
// Short constructors for rpc::Value that keep nested values readable in the tests; J parses JSON
// text instead.
Value S(std::string s) { return Value::String(std::move(s)); }
Value I(std::int64_t n) { return Value::Int(n); }
Value E(rpc::Enum l) { return Value::Enum(std::move(l)); }
Value D(rpc::Dict d) { return Value::Dict(std::move(d)); }
Value J(const std::string& text) { return jsonrpc::of_string(text); }

using q4::test::failure_of;

// A variant becomes a list that starts with its name, a pair becomes a list of two, and an empty
// optional field is left out. An optional message id on its own is a list of none or one instead,
// so a lone id ends up wrapped twice, as in [["q",3]].
TEST(ProtocolEncode, WireForms) {
  const message::t req{"p", message::Request{"r"}};
  EXPECT_EQ(jsonrpc::to_string(message::rpc_of_t(req)), R"({"payload":"p","kind":["Request","r"]})");
  const message::t resp{"", message::Response{{"q", 7}}};
  EXPECT_EQ(jsonrpc::to_string(message::rpc_of_t(resp)), R"({"payload":"","kind":["Response",["q",7]]})");
  EXPECT_EQ(jsonrpc::to_string(rpc_of_message_id_opt(std::nullopt)), "[]");
  EXPECT_EQ(jsonrpc::to_string(rpc_of_message_id_opt(message_id{"q", 3})), R"([["q",3]])");
  EXPECT_EQ(jsonrpc::to_string(in::rpc_of_transfer({std::nullopt, 30.0, {"a"}})), R"({"timeout":30.0,"queues":["a"]})");
  EXPECT_EQ(jsonrpc::to_string(in::rpc_of_transfer({"12", 0.5, {}})), R"({"from":"12","timeout":0.5,"queues":[]})");
  EXPECT_EQ(jsonrpc::to_string(out::rpc_of_transfer({{{{"q", 1}, req}}, "5"})),
            R"({"messages":[[["q",1],{"payload":"p","kind":["Request","r"]}]],"next":"5"})");
  const event::t ev{1.5, std::nullopt, "q", "o", event::Message{{"q", 2}, req}, 9};
  EXPECT_EQ(jsonrpc::to_string(out::rpc_of_trace({{{4, ev}}})),
            R"({"events":[[4,{"time":1.5,"queue":"q","output":"o","message":["Message",["q",2],)"
            R"({"payload":"p","kind":["Request","r"]}],"processing_time":9}]]})");
  EXPECT_EQ(jsonrpc::to_string(diagnostics::rpc_of_t({1, 2, {}, {}})),
            R"({"start_time":1,"current_time":2,"permanent_queues":{},"transient_queues":{}})");
  // The two queues cover both shapes: p has a next_transfer_expected of 3 and one entry, while t
  // has neither, which shows that the field is dropped but the empty queue_contents is still
  // written.
  const diagnostics::t d{1, 2, {{"p", {3, {{{"p", 1}, entry::make(8, Name{"n"}, resp)}}}}}, {{"t", {}}}};
  EXPECT_EQ(jsonrpc::to_string(diagnostics::rpc_of_t(d)),
            R"({"start_time":1,"current_time":2,"permanent_queues":{"p":{"next_transfer_expected":3,)"
            R"("queue_contents":[[["p",1],{"origin":["Name","n"],"time":8,"message":{"payload":"",)"
            R"("kind":["Response",["q",7]]}}]]}},"transient_queues":{"t":{"queue_contents":[]}}})");
  EXPECT_EQ(rpc_of_queue_list({"a", "b"}), E({S("a"), S("b")}));
}

TEST(ProtocolDecode, AcceptedForms) {
  // Keys and variant names match in another letter case, and kind may come before payload.
  EXPECT_EQ(message::t_of_rpc(D({{"KIND", E({S("REQUEST"), S("r")})}, {"PAYLOAD", S("p")}})),
            (message::t{"p", message::Request{"r"}}));
  EXPECT_EQ(message::kind_of_rpc(E({S("response"), E({S("q"), I(7)})})), message::kind(message::Response{{"q", 7}}));
  // The integer 3 is taken for a float time, the text "4" for an integer id, and the three fields
  // not given become nullopt.
  const auto ev = event::t_of_rpc(J(R"({"time":3,"queue":"q","message":["ack",["q","4"]]})"));
  EXPECT_EQ(ev, (event::t{3.0, std::nullopt, "q", std::nullopt, event::Ack{{"q", 4}}, std::nullopt}));
  EXPECT_EQ(message_id_opt_of_rpc(E({})), std::nullopt);
  EXPECT_EQ(out::transfer_of_rpc(J(R"({"messages":[],"next":"x"})")), (out::transfer{{}, "x"}));
  // A numeric position is read as its decimal text.
  EXPECT_EQ(out::transfer_of_rpc(J(R"({"messages":[],"Next":-42})")).next, "-42");
  // A repeated key: the last wins; an unknown key is skipped.
  EXPECT_EQ(message::t_of_rpc(J(R"({"payload":"a","x":1,"payload":"b","kind":["Request","r"]})")).payload, "b");
  // Here p lacks next_transfer_expected and current_time is a string; both are accepted.
  const auto diag = diagnostics::t_of_rpc(
      J(R"({"start_time":1,"current_time":"2","permanent_queues":{"p":{"queue_contents":[]}},"transient_queues":{}})"));
  // Ends the test if the list is empty, since the next line indexes it.
  ASSERT_EQ(diag.permanent_queues.size(), 1u);
  EXPECT_EQ(diag.permanent_queues[0].first, "p");
  EXPECT_EQ(diag.current_time, 2);
  EXPECT_EQ(queue_list_of_rpc(J(R"(["a","b"])")), (queue_list{"a", "b"}));
}

TEST(ProtocolDecode, Failures) {
  struct Case {
    std::function<void()> decode;
    std::string message;
  };
  // The texts also show the order of decoding: an empty dictionary reports kind, not payload. The
  // name Request appears in lower case in its message. A list of two ids fails because an optional
  // id is a list of none or one.
  const std::vector<Case> cases = {
      {[] { message::t_of_rpc(D({{"payload", S("p")}})); }, "Undefined field: Expecting 'kind'"},
      {[] { message::t_of_rpc(D({})); }, "Undefined field: Expecting 'kind'"},
      {[] { message::t_of_rpc(S("x")); }, "Expecting Rpc.Dict, but found 'S(x)'"},
      {[] { message::kind_of_rpc(E({S("Request")})); },
       "Unhandled pattern when unmarshalling variant type: found '[S(request)]'"},
      {[] { event::t_of_rpc(J(R"({"time":1,"message":["Ack",["q",1]]})")); }, "Undefined field: Expecting 'queue'"},
      {[] { message_id_opt_of_rpc(E({E({S("q"), I(1)}), E({S("q"), I(2)})})); },
       "Expecting Rpc.Enum, but found '[[S(q);I(1)];[S(q);I(2)]]'"},
      {[] { out::transfer_of_rpc(J(R"({"messages":[[["q",1]]],"next":"x"})")); },
       "Expecting Rpc.Enum (within an Enum), but found '[[S(q);I(1)]]'"},
      // The second component of a pair is decoded first.
      {[] { message_id_of_rpc(E({I(1), S("x")})); }, "Int64.of_string"},
      {[] { message_id_of_rpc(E({S("q")})); }, "Expecting Rpc.Enum, but found '[S(q)]'"},
      {[] { queue_list_of_rpc(D({})); }, "Expecting Rpc.Enum, but found '{}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.decode), c.message);
}

TEST(ProtocolDecode, RoundTrips) {
  // Sets the second field and leaves output empty, the reverse of the event in WireForms, so
  // between them both are seen present and absent.
  const event::t ev{2.25, "i", "q", std::nullopt, event::Message{{"q", 2}, {"x", message::Request{"r"}}}, 1};
  EXPECT_EQ(event::t_of_rpc(event::rpc_of_t(ev)), ev);
  const diagnostics::t d{1, 2, {{"p", {3, {{{"p", 1}, entry::make(8, Anonymous{"a"}, {"y", message::Request{"z"}})}}}}}, {}};
  // Goes through JSON text as well, where the other two stay in rpc::Value, so printing and
  // parsing have to agree too.
  EXPECT_EQ(diagnostics::t_of_rpc(jsonrpc::of_string(jsonrpc::to_string(diagnostics::rpc_of_t(d)))), d);
  const out::trace tr{{{1, ev}}};
  EXPECT_EQ(out::trace_of_rpc(out::rpc_of_trace(tr)), tr);
}

}  // namespace
}  // namespace q4::message_switch_core::protocol
