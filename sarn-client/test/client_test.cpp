// The client core: the I/O abstractions, the client record, rpc_wrapper's
// answer handling under the identity and the deferred abstraction, and how a
// method uses the caller's rpc function.
#include "sarn-client/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/exn.h"
#include "sarn-consts/api_errors.h"

namespace q4::client {
namespace {

using rpc::Value;
// The deferred twin of Client. A call on it gives a computation, and errors in handling the answer
// show only at run().
constexpr auto lazy_client = ClientF<Lazy>();

Value S(std::string s) { return Value::String(std::move(s)); }
Value E(rpc::Enum e) { return Value::Enum(std::move(e)); }

// What an answer comes to: the contents, a plain failure, or an API error.
struct Outcome {
  std::optional<Value> value;
  std::string failure;
  std::string code;
  std::vector<std::string> params;
};

// Runs f once and turns its ending into data: the value, or the failure text, or the code with its
// parameters, with the rest left empty. Comparing all four fields thus also catches a fault
// reported as an API error. Other exception types, such as Transport_down below, pass through to
// the test.
template <class F>
Outcome outcome_of(F&& f) {
  Outcome o;
  try {
    o.value = f();
  } catch (const api_errors::Server_error& e) {
    o.code = e.code();
    o.params = e.params();
  } catch (const Failure& e) {
    o.failure = e.message();
  }
  return o;
}

struct Row {
  const char* name;
  rpc::Response response;
  Outcome want;
};

// The rule these rows pin down: a failure holding an Enum that starts with a text is an API error,
// with that text as the code and the rest, which must be texts too, as parameters. Exactly Fault
// and one text is the exception: [Fault, db locked] becomes the plain failure INTERNAL ERROR: db
// locked, while [Fault, a, b] gives code Fault with parameters a and b. The match is
// case-sensitive. Other shapes are printed after Client.rpc:.
const Row kAnswers[] = {
    {"success, contents unexamined", rpc::success(E({S("Fault"), S("x")})), {E({S("Fault"), S("x")}), "", "", {}}},
    {"success, Null", rpc::success(Value::Null()), {Value::Null(), "", "", {}}},
    {"fault", rpc::failure(E({S("Fault"), S("db locked")})), {std::nullopt, "INTERNAL ERROR: db locked", "", {}}},
    {"API error", rpc::failure(E({S("SESSION_INVALID"), S("OpaqueRef:NULL")})),
     {std::nullopt, "", "SESSION_INVALID", {"OpaqueRef:NULL"}}},
    {"Fault alone", rpc::failure(E({S("Fault")})), {std::nullopt, "", "Fault", {}}},
    {"Fault and two texts", rpc::failure(E({S("Fault"), S("a"), S("b")})), {std::nullopt, "", "Fault", {"a", "b"}}},
    {"fault in lower case", rpc::failure(E({S("fault"), S("s")})), {std::nullopt, "", "fault", {"s"}}},
    {"Fault and an Int", rpc::failure(E({S("Fault"), Value::Int(2)})), {std::nullopt, "Expected string, got 'I(2)'", "", {}}},
    {"parameter not a text", rpc::failure(E({S("HANDLE_INVALID"), Value::Int(5)})),
     {std::nullopt, "Expected string, got 'I(5)'", "", {}}},
    {"code not a text", rpc::failure(E({Value::Int(1), S("x")})), {std::nullopt, "Client.rpc: [I(1);S(x)]", "", {}}},
    {"empty Enum", rpc::failure(E({})), {std::nullopt, "Client.rpc: []", "", {}}},
    {"Null", rpc::failure(Value::Null()), {std::nullopt, "Client.rpc: N", "", {}}},
    {"a text", rpc::failure(S("x")), {std::nullopt, "Client.rpc: S(x)", "", {}}},
    {"a Dict", rpc::failure(Value::Dict({{"a", S("b")}})), {std::nullopt, "Client.rpc: {a:S(b)}", "", {}}},
};

void expect_outcome(const Row& row, const Outcome& got) {
  EXPECT_EQ(got.value.has_value(), row.want.value.has_value()) << row.name;
  // The check above does not stop the test when it fails, so both sides need a value before either
  // is dereferenced.
  if (got.value && row.want.value) {
    EXPECT_EQ(rpc::to_string(*got.value), rpc::to_string(*row.want.value)) << row.name;
  }
  EXPECT_EQ(got.failure, row.want.failure) << row.name;
  EXPECT_EQ(got.code, row.want.code) << row.name;
  EXPECT_EQ(got.params, row.want.params) << row.name;
}

TEST(ClientCore, AnswersUnderTheIdentity) {
  for (const Row& row : kAnswers) {
    int calls = 0;
    auto rpc = [&](const rpc::Call& c) {
      ++calls;
      EXPECT_EQ(rpc::string_of_call(c), "-> pool.hello(S(s),I(1))");
      return row.response;
    };
    expect_outcome(row, outcome_of([&] { return Client.rpc_wrapper(rpc, "pool.hello", {S("s"), Value::Int(1)}); }));
    EXPECT_EQ(calls, 1) << row.name;
  }
}

TEST(ClientCore, AnswersUnderTheDeferredAbstraction) {
  for (const Row& row : kAnswers) {
    int calls = 0;
    auto rpc = [&](const rpc::Call&) {
      ++calls;
      return Lazy::return_(row.response);
    };
    // The call is made at once; the answer is handled only when run, and
    // every run handles it again without calling again.
    const auto computation = lazy_client.rpc_wrapper(rpc, "pool.hello", {});
    EXPECT_EQ(calls, 1) << row.name;
    // rpc_wrapper ran outside outcome_of above, so a failing row that threw there would break the
    // test. The exception has to come from run(), and again from the second run.
    expect_outcome(row, outcome_of([&] { return computation.run(); }));
    expect_outcome(row, outcome_of([&] { return computation.run(); }));
    EXPECT_EQ(calls, 1) << row.name;
  }
}

// A deferred rpc function may keep the call it is given and read it only
// when its computation runs.
TEST(ClientCore, CallLivesAsLongAsTheComputation) {
  // The computation refers to c instead of copying it, so it reads a live call only if the client
  // keeps that call as long as the computation. The answer joins the name and the last parameter
  // to show both are still readable.
  auto deferred = [](const rpc::Call& c) {
    return lazy<rpc::Response>([&c] { return rpc::success(S(c.name + " " + c.params.back().as_string())); });
  };
  const lazy<std::string> uuid = lazy_client.Session.get_uuid(deferred, "s", "OpaqueRef:a");
  EXPECT_EQ(uuid.run(), "session.get_uuid OpaqueRef:a");
  EXPECT_EQ(uuid.run(), "session.get_uuid OpaqueRef:a");
  const auto raw = lazy_client.rpc_wrapper(deferred, "pool.hello", {S("s"), S("x")});
  EXPECT_EQ(raw.run(), S("pool.hello x"));
}

// A failure of the rpc function itself, of a type of the caller's.
struct Transport_down {};

TEST(ClientCore, FailureOfTheRpcFunctionPassesUnchanged) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void and could not serve as an rpc function.
  auto down = [](const rpc::Call&) -> rpc::Response { throw Transport_down{}; };
  EXPECT_THROW(Client.Session.logout(down, "s"), Transport_down);
  EXPECT_THROW(Client.rpc_wrapper(down, "x", {}), Transport_down);
  // Under the deferred abstraction too it leaves the method call itself.
  auto lazy_down = [](const rpc::Call&) -> lazy<rpc::Response> { throw Transport_down{}; };
  EXPECT_THROW(lazy_client.Session.logout(lazy_down, "s"), Transport_down);
}

TEST(ClientCore, MethodDecodesInsideTheComputation) {
  int calls = 0;
  // Makes an rpc function that counts into the shared counter and answers v. The inner lambda
  // copies v, since the parameter is gone by the time the client calls it.
  auto answering = [&calls](Value v) {
    return [&calls, v](const rpc::Call&) {
      ++calls;
      return Lazy::return_(rpc::success(v));
    };
  };
  auto three = answering(Value::Int(3));
  const lazy<std::string> bad = lazy_client.Session.get_uuid(three, "s", "OpaqueRef:a");
  EXPECT_EQ(calls, 1);
  // get_uuid returned normally although Int 3 is no text, so the decoding error must come from
  // run(). Value::String only gives outcome_of the type it stores and is not reached when run()
  // throws.
  EXPECT_EQ(outcome_of([&] { return Value::String(bad.run()); }).failure, "Expected string, got 'I(3)'");
  auto text = answering(S("u"));
  EXPECT_EQ(lazy_client.Session.get_uuid(text, "s", "OpaqueRef:a").run(), "u");
  EXPECT_EQ(calls, 2);
}

TEST(ClientCore, IdentityGivesResultsDirectly) {
  EXPECT_EQ(bind(5, [](int x) { return x + 1; }), 6);
  EXPECT_EQ(return_(std::string("x")), "x");
  EXPECT_EQ(Client.bind(5, [](int x) { return x + 1; }), 6);
  EXPECT_EQ(Client.return_(7), 7);
  auto rpc = [](const rpc::Call&) { return rpc::success(S("u")); };
  const std::string uuid = Client.Session.get_uuid(rpc, "s", "OpaqueRef:a");
  EXPECT_EQ(uuid, "u");
}

// The test for a missing field must depend on a template parameter: there it yields false, whereas
// the same requires expression written directly in the test would not compile.
template <class C>
concept has_async_auth = requires(const C& c) { c.Async.Auth; };

TEST(ClientCore, RecordFields) {
  // The same fields over either abstraction; only what methods give differs.
  static_assert(sizeof(client_t<Id>) == sizeof(client_t<Lazy>));
  static_assert(std::is_same_v<decltype(Client.Async.Session), async_records::session<Id>>);
  // decltype of a plain member access gives the field's declared type, so the const of lazy_client
  // does not enter the comparison.
  static_assert(std::is_same_v<decltype(lazy_client.VM), records::VM<Lazy>>);
  // Classes without methods have empty records, sync and Async; auth has no
  // Async record and role's is empty.
  static_assert(std::is_empty_v<records::sr_stat<Id>> && std::is_empty_v<async_records::sr_stat<Id>>);
  static_assert(std::is_empty_v<records::probe_result<Id>> && std::is_empty_v<async_records::probe_result<Id>>);
  static_assert(std::is_empty_v<records::data_source<Id>> && std::is_empty_v<async_records::data_source<Id>>);
  static_assert(std::is_empty_v<records::vdi_nbd_server_info<Id>> &&
                std::is_empty_v<async_records::vdi_nbd_server_info<Id>>);
  static_assert(std::is_empty_v<async_records::role<Id>>);
  static_assert(!has_async_auth<client_t<Id>>);
  static_assert(requires { Client.Async.Subject.create_from_record; });
}

TEST(ClientCore, EachCallGoesThroughItsOwnRpcFunction) {
  std::vector<std::string> a, b;
  auto to_a = [&](const rpc::Call& c) {
    a.push_back(c.name);
    return rpc::success(Value::Null());
  };
  auto to_b = [&](const rpc::Call& c) {
    b.push_back(c.name);
    return rpc::success(Value::Null());
  };
  // The call through to_b sits between two through to_a, so a client that held on to an earlier
  // rpc function would put a name in the wrong list.
  Client.Session.logout(to_a, "s");
  Client.Session.local_logout(to_b, "s");
  Client.Session.logout(to_a, "s");
  EXPECT_EQ(a, (std::vector<std::string>{"session.logout", "session.logout"}));
  EXPECT_EQ(b, (std::vector<std::string>{"session.local_logout"}));
}

}  // namespace
}  // namespace q4::client
