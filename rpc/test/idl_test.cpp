/*
 * Checks typed method signatures from both ends: servers decode wire calls into plain C++
 * functions, and clients encode C++ calls and decode the answers. A test builds a signature from
 * arrow and returning, declares it, then binds a function or supplies a transport, and compares
 * calls, responses and exception texts with literal strings. On the server side order matters: the
 * binder that declare returns works only after implement, and server accepts a table only once its
 * methods are bound. The last test joins both ends by using a server as the client's transport.
 */
#include "rpc/src/lib/idl.h"

#include <gtest/gtest.h>

#include "rpc/src/lib/idl_client.h"
#include "testing/failure.h"

namespace q4::idl {
namespace {

using rpc::Value;
using namespace rpc::types;
using default_error::InternalError;
using default_error::InternalErrorExn;

Def<std::int64_t> int_d() { return int_def(); }
// The description wraps a basic string in option, so std::nullopt is a legal value. The tests pair
// it with a named parameter to see how an absent argument travels.
Def<std::optional<std::string>> opt_string_d() { return {"s_opt", {"maybe text"}, option(basic<BasicType::String>())}; }

// Without a namespace the wire names stay bare, and with "ns" they gain the prefix "ns.". Tests
// pick one or the other to see which name reaches the wire.
Interface iface(std::optional<std::string> ns = std::nullopt) { return Interface{"test", std::move(ns), {"doc"}, {1, 0, 0}}; }

using test::raised_text;

TEST(IdlGetArg, PositionalAndNamed) {
  // The key n appears twice on purpose. Taking n yields 1, the first entry, and leaves the second
  // one in the Dict, where it comes before o: {n:I(3);o:I(2)}.
  const Value d = Value::Dict({{"n", Value::Int(1)}, {"o", Value::Int(2)}, {"n", Value::Int(3)}});
  struct Case {
    rpc::Call call;
    bool has_named;
    std::optional<std::string> name;
    bool optional;
    std::string expected;  // "<arg> | <remaining call>" or the error
  };
  // With has_named set, the first parameter must be a Dict, even when the argument wanted is
  // positional. Such an argument is then taken from behind the Dict, which stays in place for
  // later named lookups: d,7,8 gives 7 and leaves d,8. A missing optional name gives an empty list
  // and leaves the Dict untouched.
  const Case cases[] = {
      {{"m", {Value::Int(1), Value::Int(2)}}, false, std::nullopt, false, "I(1) | -> m(I(2))"},
      {{"m", {}}, false, std::nullopt, false, "Incorrect number of arguments"},
      {{"m", {d}}, true, "n", false, "I(1) | -> m({n:I(3);o:I(2)})"},
      {{"m", {d}}, true, "n", true, "[I(1)] | -> m({n:I(3);o:I(2)})"},
      {{"m", {d}}, true, "x", true, "[] | -> m({n:I(1);o:I(2);n:I(3)})"},
      {{"m", {d}}, true, "x", false, "Expecting named argument 'x'"},
      {{"m", {d}}, true, "N", false, "Expecting named argument 'N'"},
      {{"m", {d, Value::Int(7), Value::Int(8)}}, true, std::nullopt, false,
       "I(7) | -> m({n:I(1);o:I(2);n:I(3)},I(8))"},
      {{"m", {d}}, true, std::nullopt, false, "Incorrect number of arguments"},
      {{"m", {Value::Int(7), d}}, true, "n", false,
       "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {{"m", {}}, true, std::nullopt, false,
       "Marshalling error: Expecting dict as first argument when named parameters exist"},
  };
  for (const auto& c : cases) {
    // Ordinary failures come back as the error string of the result and are not thrown, so both
    // outcomes fit in one expected text.
    auto r = get_arg(c.call, c.has_named, c.name, c.optional);
    const std::string got = r ? rpc::to_string(r->first) + " | " + rpc::string_of_call(r->second) : r.error();
    EXPECT_EQ(got, c.expected) << rpc::string_of_call(c.call);
  }
  // A name combined with has_named false contradicts itself, since a named argument implies a
  // Dict. This throws instead of returning an error.
  EXPECT_EQ(raised_text([] { (void)get_arg({"m", {}}, false, "n", false); }),
            R"(Failure("Can't happen by construction"))");
}

TEST(IdlWireName, NamespacePrefixes) {
  // Having no interface at all and having an interface without a namespace give the same bare
  // name.
  EXPECT_EQ(get_wire_name(std::nullopt, "foo"), "foo");
  EXPECT_EQ(get_wire_name(iface(), "foo"), "foo");
  EXPECT_EQ(get_wire_name(iface("ns"), "foo"), "ns.foo");
}

TEST(IdlServer, DispatchByExactWireName) {
  GenServerExn s;
  auto table = s.implement(iface());
  // Declaring puts the method into the table; the returned binder supplies its function
  // afterwards.
  auto bind = s.declare("get_version", {}, returning(mk(string_def()), default_error::error()));
  bind([] { return std::string("1.0"); });
  auto rpc = server(*table);
  EXPECT_EQ(rpc({"get_version", {}}), rpc::success(Value::String("1.0")));
  // Lookup is case-sensitive: a capital G is enough to make the method unknown, and the exception
  // carries the name as it was received.
  EXPECT_EQ(raised_text([&] { rpc({"Get_version", {}}); }), R"(Idl.UnknownMethod("Get_version"))");
}

TEST(IdlServer, NamespaceAndUnboundMethods) {
  GenServerExn s;
  auto table = s.implement(iface("ns"));
  auto foo = s.declare("foo", {}, returning(mk(int_d()), default_error::error()));
  s.declare("bar", {}, returning(mk(int_d()), default_error::error()));
  foo([] { return std::int64_t{1}; });
  // The missing binding is reported when the server is built, not when a call arrives. FAIL is
  // reached only if server does not throw, and then ends the test.
  try {
    server(*table);
    FAIL();
  } catch (const UnboundImplementation& e) {
    // The names listed are the declared ones, without the "ns." prefix that callers use.
    EXPECT_EQ(e.names(), std::vector<std::string>{"bar"});
    EXPECT_EQ(exn_text(e), "Idl.UnboundImplementation(_)");
  }
  // Removing the unbound entry, again by its declared name, is enough to make the same table
  // acceptable.
  table->remove("bar");
  auto rpc = server(*table);
  EXPECT_EQ(rpc({"ns.foo", {}}).contents, Value::Int(1));
  // Once the interface has a namespace, the bare name no longer reaches the method.
  EXPECT_EQ(raised_text([&] { rpc({"foo", {}}); }), R"(Idl.UnknownMethod("foo"))");
}

TEST(IdlServer, BinderBeforeImplementRaises) {
  GenServerExn s;
  auto bind = s.declare("m", {}, returning(mk(int_d()), default_error::error()));
  // The binder needs the interface description, so calling it before implement raises and binds
  // nothing.
  EXPECT_EQ(raised_text([&] { bind([] { return std::int64_t{0}; }); }), "Idl.NoDescription");
  // A method declared before implement still lands in the table. As its binding failed above,
  // server finds m without a function.
  auto table = s.implement(iface());
  EXPECT_EQ(raised_text([&] { server(*table); }), "Idl.UnboundImplementation(_)");
}

TEST(IdlServer, ArgumentsPositionalNamedAndOptional) {
  GenServerExn s;
  auto table = s.implement(iface());
  auto add = s.declare("add", {}, arrow(mk(int_d()), arrow(mk(int_d()), returning(mk(int_d()), default_error::error()))));
  // Subtraction shows the argument order: 5 and 2 must give 3, while swapped arguments would give
  // -3.
  add([](std::int64_t a, std::int64_t b) { return a - b; });
  auto named = s.declare("named", {},
                         arrow(mk(int_d(), std::string("n")),
                               arrow(mk(opt_string_d(), std::string("o")),
                                     arrow(mk(int_d()), returning(mk(string_def()), default_error::error())))));
  // The two named arguments come from the leading Dict and p from the parameter after it. A
  // missing o arrives as std::nullopt and prints as "-".
  named([](std::int64_t n, std::optional<std::string> o, std::int64_t p) {
    return std::to_string(n) + "/" + o.value_or("-") + "/" + std::to_string(p);
  });
  auto rpc = server(*table);
  // Surplus positional parameters are ignored, so the trailing 99 has no effect.
  EXPECT_EQ(rpc({"add", {Value::Int(5), Value::Int(2), Value::Int(99)}}).contents, Value::Int(3));
  // Of the two n entries the first one wins, and the leftover 9 raises no error.
  EXPECT_EQ(rpc({"named", {Value::Dict({{"n", Value::Int(1)}, {"n", Value::Int(9)}}), Value::Int(4)}}).contents,
            Value::String("1/-/4"));
  EXPECT_EQ(rpc({"named", {Value::Dict({{"o", Value::String("x")}, {"n", Value::Int(1)}}), Value::Int(4)}}).contents,
            Value::String("1/x/4"));
  // DefaultError's matcher accepts only its own exception, so marshalling errors leave the handler.
  EXPECT_EQ(raised_text([&] { rpc({"add", {Value::Int(5)}}); }),
            R"(Idl.MarshalError("Incorrect number of arguments"))");
  // The Dict is looked for only in first place; standing second, it is not found although it holds
  // n.
  EXPECT_EQ(raised_text([&] { rpc({"named", {Value::Int(4), Value::Dict({{"n", Value::Int(1)}})}}); }),
            R"(Idl.MarshalError("Marshalling error: Expecting dict as first argument when named parameters exist"))");
  EXPECT_EQ(raised_text([&] { rpc({"add", {Value::Int(5), Value::Bool(true)}}); }),
            R"(Idl.MarshalError("Expected int, got 'B(true)'"))");
}

TEST(IdlServer, ExnMatcherDecidesFailures) {
  std::vector<std::string> offered;
  // The matcher sees an exception and either turns it into an error value, which becomes a failure
  // response, or returns std::nullopt, which lets the exception leave the server. Recording the
  // texts shows what it was asked about.
  auto err = make_error<InternalError>(default_error::def(), [&](const std::exception_ptr& e) -> std::optional<InternalError> {
    offered.push_back(exn_text(e));
    if (offered.back().rfind("Failure", 0) == 0) return InternalError{offered.back()};
    return std::nullopt;
  });
  GenServerExn s;
  auto table = s.implement(iface());
  auto m = s.declare("m", {}, arrow(mk(int_d()), returning(mk(int_d()), err)));
  // Each argument picks one route: 1 is an exception the matcher accepts, 2 one it declines, 3 the
  // error type's own exception, and other numbers return normally.
  m([&](std::int64_t x) -> std::int64_t {
    if (x == 1) failwith("boom");
    if (x == 2) throw Not_found();
    if (x == 3) std::rethrow_exception(err.raiser(InternalError{"own"}));
    return x;
  });
  auto rpc = server(*table);
  EXPECT_EQ(rpc({"m", {Value::Int(1)}}),
            rpc::failure(Value::Enum({Value::String("InternalError"), Value::String(R"(Failure("boom"))")})));
  EXPECT_EQ(raised_text([&] { rpc({"m", {Value::Int(2)}}); }), "Not_found");
  // The matcher could only have produced a text beginning with "Failure", so the answer "own"
  // shows that an exception made by raiser is unpacked without its help.
  EXPECT_EQ(rpc({"m", {Value::Int(3)}}), rpc::failure(Value::Enum({Value::String("InternalError"), Value::String("own")})));
  EXPECT_EQ(rpc({"m", {Value::Int(4)}}), rpc::success(Value::Int(4)));
  // Dropping the earlier records leaves just what the next call offers: a marshalling error goes
  // through the matcher like an exception from the implementation.
  offered.clear();
  EXPECT_EQ(raised_text([&] { rpc({"m", {}}); }), R"(Idl.MarshalError("Incorrect number of arguments"))");
  EXPECT_EQ(offered, std::vector<std::string>{R"(Idl.MarshalError("Incorrect number of arguments"))"});
}

TEST(IdlServer, ResultServerMarshalsErrorsAndLetsExceptionsPass) {
  GenServer s;
  auto table = s.implement(iface());
  auto m = s.declare("m", {}, arrow(mk(int_d()), returning(mk(int_d()), default_error::error())));
  // Here the implementation returns its error as a value. That becomes a failure response, whereas
  // a thrown Not_found passes through to the caller.
  m([](std::int64_t x) -> tl::expected<std::int64_t, InternalError> {
    if (x < 0) return tl::unexpected(InternalError{"negative"});
    if (x == 0) throw Not_found();
    return x * 2;
  });
  auto rpc = server(*table);
  EXPECT_EQ(rpc({"m", {Value::Int(2)}}), rpc::success(Value::Int(4)));
  EXPECT_EQ(rpc({"m", {Value::Int(-1)}}),
            rpc::failure(Value::Enum({Value::String("InternalError"), Value::String("negative")})));
  EXPECT_EQ(raised_text([&] { rpc({"m", {Value::Int(0)}}); }), "Not_found");
}

TEST(IdlServer, CombineKeepsEveryBinding) {
  GenServerExn a, b;
  auto ta = a.implement(iface());
  auto tb = b.implement(iface("ns"));
  // The binder is called at once on the result of declare, which works because implement has
  // already run.
  a.declare("x", {}, returning(mk(int_d()), default_error::error()))([] { return std::int64_t{1}; });
  b.declare("y", {}, returning(mk(int_d()), default_error::error()))([] { return std::int64_t{2}; });
  // Each table keeps its own namespace in the combined server, so x stays bare and y is reached as
  // ns.y.
  auto rpc = server(combine({ta, tb}));
  EXPECT_EQ(rpc({"x", {}}).contents, Value::Int(1));
  EXPECT_EQ(rpc({"ns.y", {}}).contents, Value::Int(2));
}

struct Recorder {
  std::vector<rpc::Call> calls;
  rpc::Response answer = rpc::success(Value::Int(0));
  Rpcfn fn() {
    return [this](const rpc::Call& c) {
      calls.push_back(c);
      return answer;
    };
  }
};

TEST(IdlClient, BuildsCalls) {
  Recorder rec;
  GenClientExn c;
  c.implement(iface("ns"));
  auto foo = c.declare("foo", {}, arrow(mk(int_d()), arrow(mk(bool_def()), returning(mk(int_d()), default_error::error()))),
                       rec.fn());
  foo(1, true);
  EXPECT_EQ(rpc::string_of_call(rec.calls.back()), "-> ns.foo(I(1),B(true))");

  auto ab = c.declare("ab", {}, arrow(mk(int_d(), std::string("a")), arrow(mk(int_d(), std::string("b")),
                                      returning(mk(int_d()), default_error::error()))), rec.fn());
  ab(1, 2);
  // Named arguments share one Dict, and the later parameter comes first in it: a=1, b=2 is sent as
  // {b:I(2);a:I(1)}.
  EXPECT_EQ(rpc::string_of_call(rec.calls.back()), "-> ns.ab({b:I(2);a:I(1)})");

  // A named optional argument that is absent still sends the (empty) Dict.
  auto opt = c.declare("opt", {}, arrow(mk(opt_string_d(), std::string("o")), returning(mk(int_d()), default_error::error())),
                       rec.fn());
  opt(std::nullopt);
  EXPECT_EQ(rpc::string_of_call(rec.calls.back()), "-> ns.opt({})");
  opt(std::string("x"));
  EXPECT_EQ(rpc::string_of_call(rec.calls.back()), "-> ns.opt({o:S(x)})");

  GenClient plain;  // never implemented: bare names
  auto p = plain.declare("opt", {}, arrow(mk(opt_string_d(), std::string("o")), returning(mk(int_d()), default_error::error())),
                         rec.fn());
  (void)p(std::nullopt);
  EXPECT_EQ(rpc::string_of_call(rec.calls.back()), "-> opt({})");

  // This client takes its transport once, at construction, so declare needs none.
  GenClientExnRpc r(rec.fn());
  auto q = r.declare("opt", {}, arrow(mk(opt_string_d(), std::string("o")), returning(mk(int_d()), default_error::error())));
  q(std::nullopt);
  EXPECT_EQ(rpc::string_of_call(rec.calls.back()), "-> opt({})");
}

TEST(IdlClient, DecodesAnswers) {
  Recorder rec;
  GenClient c;
  // The same signature is declared on two clients over one Recorder: m returns an expected value,
  // while n returns the plain value and throws on failure.
  auto m = c.declare("m", {}, returning(mk(int_d()), default_error::error()), rec.fn());
  GenClientExn e;
  auto n = e.declare("m", {}, returning(mk(int_d()), default_error::error()), rec.fn());

  rec.answer = rpc::success(Value::Int(5));
  EXPECT_EQ(*m(), 5);
  EXPECT_EQ(n(), 5);

  rec.answer = rpc::failure(Value::Enum({Value::String("InternalError"), Value::String("boom")}));
  EXPECT_EQ(m().error(), InternalError{"boom"});
  EXPECT_EQ(raised_text([&] { n(); }), R"(Idl.DefaultError.InternalErrorExn("boom"))");

  // Error tags are matched by case. An answer that cannot be decoded is not an error of the
  // declared type, so even m throws here instead of returning it.
  rec.answer = rpc::failure(Value::Enum({Value::String("internalerror"), Value::String("boom")}));
  EXPECT_EQ(raised_text([&] { (void)m(); }), R"(Idl.MarshalError("Unknown tag 'internalerror'"))");
  EXPECT_EQ(raised_text([&] { n(); }), R"(Idl.MarshalError("Unknown tag 'internalerror'"))");

  rec.answer = rpc::success(Value::String("x"));
  EXPECT_EQ(raised_text([&] { (void)m(); }), R"(Idl.MarshalError("Expected int, got string 'x'"))");
}

TEST(IdlClient, RoundTripThroughServer) {
  GenServerExn s;
  auto table = s.implement(iface("ns"));
  // One signature serves both sides, which keeps the argument names and types in agreement.
  auto sig = arrow(mk(int_d(), std::string("n")), arrow(mk(opt_string_d(), std::string("o")),
                   returning(mk(string_def()), default_error::error())));
  s.declare("f", {}, sig)([](std::int64_t n, std::optional<std::string> o) -> std::string {
    if (n < 0) throw InternalErrorExn("negative");
    return std::to_string(n) + o.value_or("");
  });
  // The server is itself a function from call to response, so it can serve directly as the
  // transport. The client must implement the same namespace, or it would send "f" where the server
  // knows only "ns.f".
  GenClientExnRpc c(server(*table));
  c.implement(iface("ns"));
  auto f = c.declare("f", {}, sig);
  EXPECT_EQ(f(3, std::nullopt), "3");
  EXPECT_EQ(f(3, std::string("x")), "3x");
  // The exception crosses as a failure response and is rebuilt by the client as the same exception
  // type with the same text.
  EXPECT_EQ(raised_text([&] { f(-1, std::nullopt); }), R"(Idl.DefaultError.InternalErrorExn("negative"))");
}

}  // namespace
}  // namespace q4::idl
