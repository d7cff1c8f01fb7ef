/*
 * Checks how commands become request bytes, how a body, method and path become a command, how
 * commands pass through the shared value form, and which status and body answers get. The first
 * two tests walk tables, so a new command or path form is covered by adding a row to each.
 */
#include "message-switch/core/commands.h"

#include <gtest/gtest.h>

#include "message-switch/core/connection.h"

namespace q4::message_switch_core::protocol {
namespace {

using namespace in;

// Builds the head a row expects, with the header fields in their exact order. `length` counts the
// bytes of the body that the row appends; a request without a body still carries "content-length:
// 0".
std::string head(const std::string& line, std::size_t length) {
  return line + " HTTP/1.1\r\nuser-agent: q4-http/1.0\r\ncontent-length: " + std::to_string(length) +
         "\r\nconnection: keep-alive\r\n\r\n";
}

// The path depends on more than the command's type: a Send goes to /response or /request by its
// message kind, with the payload as body, and a List gains "/alive" by its mode. A whole timeout
// loses its point in a trace path (5.0 gives "5") but keeps it in the JSON of a transfer (30.0).
TEST(Commands, RequestBytes) {
  const std::string xfer = R"({"from":"4","timeout":30.0,"queues":["q"]})";
  const std::vector<std::pair<in::t, std::string>> cases = {
      {Login{"q4d:12"}, head("GET /login/q4d:12", 0)},
      {Login{"a b"}, head("GET /login/a%20b", 0)},
      {CreatePersistent{"org.q"}, head("GET /persistent/org.q", 0)},
      {CreateTransient{"t"}, head("GET /transient/t", 0)},
      {Destroy{"d"}, head("GET /destroy/d", 0)},
      {Send{"a", {"x", message::Response{{"b", 7}}}}, head("POST /response/a/b/7", 1) + "x"},
      {Send{"a", {"", message::Request{"r"}}}, head("POST /request/a/r", 0)},
      {Transfer{{"4", 30.0, {"q"}}}, head("POST /transfer", xfer.size()) + xfer},
      {Trace{-1, 5.0}, head("GET /trace/-1/5", 0)},
      {Trace{3, 0.5}, head("GET /trace/3/0.5", 0)},
      {Ack{{"q", 9}}, head("GET /ack/q/9", 0)},
      {List{"p", mode::All}, head("GET /list/p", 0)},
      {List{"p", mode::Alive}, head("GET /list/alive/p", 0)},
      {Diagnostics{}, head("GET /", 0)},
      {Shutdown{}, head("POST /shutdown", 0)},
      {Get{{}}, head("GET /admin", 0)},
      {Get{{"x", "y"}}, head("GET /admin/x/y", 0)},
  };
  for (const auto& [command, bytes] : cases) EXPECT_EQ(message_switch_core::connection::request_bytes(command), bytes);
}

// An expected nullopt means that the request names no command, as with a GET that has a body or an
// ack without a number. Some rows pin uneven rules: "/list/alive" alone lists the prefix "alive",
// a bare "/trace" gets -1 and 5.0, and "%20" is decoded in a login but kept in an admin path and
// in the queue of a response's id.
TEST(Commands, OfRequest) {
  using M = Method;
  const std::vector<std::tuple<std::string, M, std::string, std::optional<in::t>>> cases = {
      {"", M::GET, "/", Diagnostics{}},
      {"", M::GET, "/trace", Trace{-1, 5.0}},
      {"", M::GET, "/trace/7/2.5", Trace{7, 2.5}},
      {"", M::GET, "/list/alive", List{"alive", mode::All}},
      {"", M::GET, "/list/alive/p", List{"p", mode::Alive}},
      {"", M::GET, "/login/a%20b", Login{"a b"}},
      {"", M::GET, "/persistent/q", CreatePersistent{"q"}},
      {"", M::GET, "/transient/q", CreateTransient{"q"}},
      {"", M::GET, "/destroy/q", Destroy{"q"}},
      {"", M::GET, "/ack/q%2Fx/3", Ack{{"q/x", 3}}},
      {"", M::GET, "/images/logo", Get{{"images", "logo"}}},
      {"", M::GET, "/admin", Get{{}}},
      {"", M::GET, "/admin/a%20", Get{{"a%20"}}},
      {"", M::GET, "/ack/q", std::nullopt},
      {"x", M::GET, "/", std::nullopt},
      {"", M::GET, "login/x", std::nullopt},
      {"", M::POST, "/shutdown", Shutdown{}},
      {"x", M::POST, "/shutdown", std::nullopt},
      {"", M::POST, "/request/q/r", Send{"q", {"", message::Request{"r"}}}},
      {"b", M::POST, "/response/a%20b/c%20d/3", Send{"a b", {"b", message::Response{{"c%20d", 3}}}}},
      {R"({"timeout":1,"queues":["q"]})", M::POST, "/transfer", Transfer{{std::nullopt, 1.0, {"q"}}}},
      {"", M::POST, "/login/x", std::nullopt},
  };
  for (const auto& [body, method, path, expected] : cases) EXPECT_EQ(of_request(body, method, path), expected) << path;
  // A number that does not read raises, whereas the missing number in "/ack/q" above gives
  // nullopt.
  EXPECT_THROW(of_request("", M::GET, "/ack/q/x"), Failure);
  EXPECT_THROW(of_request("{", M::POST, "/transfer"), Exn);
}

TEST(Commands, ValueForm) {
  const std::vector<in::t> all = {Login{"t"},          CreatePersistent{"p"}, CreateTransient{"t"},
                                  Destroy{"d"},        Send{"q", {"x", message::Request{"r"}}},
                                  Transfer{{"1", 2.0, {"q"}}}, Trace{1, 2.0}, Ack{{"q", 1}},
                                  List{"p", mode::Alive}, Diagnostics{}, Shutdown{}, Get{{"a"}}};
  // Comparing whole variants checks the alternative as well as its fields.
  for (const auto& c : all) EXPECT_EQ(in::t_of_rpc(in::rpc_of_t(c)), c);
  using rpc::Value;
  // A command without arguments is a bare String; one with arguments is an Enum that starts with
  // its name.
  EXPECT_EQ(rpc_of_t(Diagnostics{}), Value::String("Diagnostics"));
  EXPECT_EQ(rpc_of_t(List{"p", mode::All}),
            Value::Enum({Value::String("List"), Value::String("p"), Value::String("All")}));
  // Tags are matched in any letter case, for the command and for its mode.
  EXPECT_EQ(in::t_of_rpc(Value::Enum({Value::String("list"), Value::String("p"), Value::String("ALIVE")})),
            in::t(List{"p", mode::Alive}));
  // Caught by hand because the text is checked too; ADD_FAILURE reports a decode that raised
  // nothing.
  try {
    in::t_of_rpc(Value::Enum({Value::String("List"), Value::String("p"), Value::String("some")}));
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Unknown tag/contents");
  }
}

// Bodies are not all JSON: a created queue's name goes out as plain text without quotes and an Ack
// has an empty body, while a Send without an id gives the empty list.
TEST(Commands, Responses) {
  EXPECT_EQ(out::to_response(out::Not_logged_in{}), std::make_pair(404, std::string("Please log in.")));
  EXPECT_EQ(out::to_response(out::Send{std::nullopt}), std::make_pair(200, std::string("[]")));
  EXPECT_EQ(out::to_response(out::Create{"q"}), std::make_pair(200, std::string("q")));
  EXPECT_EQ(out::to_response(out::Ack{}), std::make_pair(200, std::string()));
  EXPECT_EQ(out::to_response(out::List{{"a"}}), std::make_pair(200, std::string(R"(["a"])")));
}

}  // namespace
}  // namespace q4::message_switch_core::protocol
