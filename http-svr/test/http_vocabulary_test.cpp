#include <gtest/gtest.h>

#include "http-svr/http.h"
#include "http-svr/http_rpc.h"
#include "http-svr/test/peer.h"

namespace q4::http {
namespace {

using rpc::Value;

TEST(UrlCoding, EncodeAndDecode) {
  EXPECT_EQ(urlencode("a b&c/\xc3\xa9"), "a+b%26c%2f%c3%a9");
  EXPECT_EQ(urlencode("\t+%=?:_!$'()*,-.Zz09"), "%09%2b%25%3d%3f%3a_!$'()*,-.Zz09");
  EXPECT_EQ(urlencode(std::string("\0\xff", 2)), "%00%ff");
  const std::pair<std::string, std::string> decodes[] = {
      {"a+b%26c", "a b&c"}, {"100%", "100%"}, {"%4", "%4"}, {"%4A", "J"}, {"%4a", "J"}, {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, out] : decodes) EXPECT_EQ(urldecode(in), out) << in;
  for (const char* bad : {"%zz", "a%g1", "%+1"}) {
    try {
      urldecode(bad);
      ADD_FAILURE() << bad;
    } catch (const Malformed_url& e) {
      EXPECT_EQ(e.args()[0], ExnArg::text(bad));
    }
  }
  for (std::string s : {"", "a b", "\x01\x7f\x80/&=+%", "~`"}) EXPECT_EQ(urldecode(urlencode(s)), s);
}

TEST(UrlCoding, QueriesAndTargets) {
  EXPECT_EQ(parse_keyvalpairs("a=1&b=x=y&c"), (pairs{{"a", "1"}, {"b", "x=y"}, {"c", ""}}));
  EXPECT_EQ(parse_keyvalpairs("a=1&"), (pairs{{"a", "1"}, {"", ""}}));
  EXPECT_EQ(parse_keyvalpairs("k%20=v+w"), (pairs{{"k ", "v w"}}));
  EXPECT_EQ(parse_uri("/p"), (std::pair<std::string, pairs>{"/p", {}}));
  EXPECT_EQ(parse_uri("/p%20q?"), (std::pair<std::string, pairs>{"/p%20q", {{"", ""}}}));
  EXPECT_THROW(parse_uri("/p?x=1?y"), Http_parse_failure);
  EXPECT_THROW(parse_uri("/p?x=%zz"), Malformed_url);
  EXPECT_EQ(encode_pairs({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
  EXPECT_EQ(implode(explode("abc")), "abc");
  EXPECT_EQ(explode("ab"), (std::vector<char>{'a', 'b'}));
}

TEST(Authorization, TextForms) {
  EXPECT_EQ(authorization_of_string("Basic dXNlcjpwYXNz"), authorization(Basic{"user", "pass"}));
  // The first ":" separates: a password may hold ":".
  EXPECT_EQ(authorization_of_string("Basic dTpwOnE="), authorization(Basic{"u", "p:q"}));
  EXPECT_EQ(authorization_of_string("Basic dTo="), authorization(Basic{"u", ""}));
  for (const char* other : {"basic dXNlcjpwYXNz", "Basic dXNlcg==", "Bearer x", "Basic"})
    EXPECT_EQ(authorization_of_string(other), authorization(UnknownAuth{other})) << other;
  EXPECT_THROW(authorization_of_string("Basic ***"), Invalid_argument);
  EXPECT_EQ(string_of_authorization(Basic{"user", "pass"}), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(string_of_authorization(UnknownAuth{"Bearer x"}), "Bearer x");
  for (const authorization& a : {authorization(Basic{"u", "p:q"}), authorization(Basic{"", ""})})
    EXPECT_EQ(authorization_of_string(string_of_authorization(a)), a);
}

TEST(Authorization, RpcForms) {
  EXPECT_EQ(rpc_of_authorization(Basic{"u", "p"}),
            Value::Enum({Value::String("Basic"), Value::String("u"), Value::String("p")}));
  EXPECT_EQ(rpc_of_authorization(UnknownAuth{"x"}), Value::Enum({Value::String("UnknownAuth"), Value::String("x")}));
  EXPECT_EQ(authorization_of_rpc(Value::Enum({Value::String("BASIC"), Value::String("u"), Value::String("p")})),
            authorization(Basic{"u", "p"}));
  try {
    authorization_of_rpc(Value::Enum({Value::String("Basic"), Value::String("u")}));
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Unhandled pattern when unmarshalling variant type: found '[S(basic);S(u)]'");
  }
}

TEST(Methods, TextAndRpcForms) {
  const std::pair<method_t, std::string> names[] = {
      {Get{}, "GET"}, {Post{}, "POST"}, {Put{}, "PUT"}, {Connect{}, "CONNECT"}, {Options{}, "OPTIONS"},
      {Unknown{"PATCH"}, "PATCH"},
  };
  for (const auto& [m, s] : names) {
    EXPECT_EQ(string_of_method_t(m), s);
    EXPECT_EQ(method_t_of_string(s), m);
    EXPECT_EQ(method_t_of_rpc(rpc_of_method_t(m)), m);
  }
  EXPECT_EQ(method_t_of_string("get"), method_t(Unknown{"get"}));
  EXPECT_EQ(rpc_of_method_t(Post{}), Value::String("Post"));
  EXPECT_EQ(rpc_of_method_t(Unknown{"X"}), Value::Enum({Value::String("Unknown"), Value::String("X")}));
  EXPECT_EQ(method_t_of_rpc(Value::String("POST")), method_t(Post{}));
  EXPECT_EQ(method_t_of_rpc(Value::Enum({Value::String("unknown"), Value::String("X")})), method_t(Unknown{"X"}));
  for (const Value& bad : {Value::Enum({Value::String("Get")}), Value::String("Delete"), Value::Int(1)}) {
    try {
      method_t_of_rpc(bad);
      ADD_FAILURE();
    } catch (const Failure& e) {
      EXPECT_TRUE(e.message().starts_with("Unhandled pattern when unmarshalling variant type: found '"));
    }
  }
  EXPECT_TRUE(is_token("M-SEARCH"));
  for (const char* bad : {"", "A B", "A\r", "A:B", "A/B"}) EXPECT_FALSE(is_token(bad)) << bad;
}

TEST(Accept, ParsingPrintingAndPreference) {
  const std::pair<std::string, accept::t> parses[] = {
      {"text/html;q=0.5", {"text", "html", 500}},
      {"text/html; q=0.5", {"text", "html", 1000}},
      {"*/*;q=0.0015", {std::nullopt, std::nullopt, 1}},
      {"text/*;level=1;q=0.9;q=0.1", {"text", std::nullopt, 900}},
      {"a/b;q=2", {"a", "b", 2000}},
  };
  for (const auto& [s, want] : parses) EXPECT_EQ(accept::t_of_string(s), want) << s;
  const std::pair<std::string, std::string> failures[] = {
      {"*/html", "*/html"}, {"text", "text"}, {"a/b/c", "a/b/c"}, {"a/b;level", "level"}, {"a/b;q=inf", "q=inf"},
  };
  for (const auto& [s, carried] : failures) {
    try {
      accept::t_of_string(s);
      ADD_FAILURE() << s;
    } catch (const accept::Parse_failure& e) {
      EXPECT_EQ(e.args()[0], ExnArg::text(carried)) << s;
    }
  }
  EXPECT_THROW(accept::t_of_string("a/b;q=x"), Failure);
  EXPECT_EQ(accept::ts_of_string("a/b,*/*;q=0.1").size(), 2u);
  EXPECT_EQ(accept::string_of_t({"text", std::nullopt, 1}), "text/*;q=0.001");
  EXPECT_EQ(accept::string_of_t({std::nullopt, std::nullopt, -500}), "*/*;q=-0.500");
  EXPECT_EQ(accept::string_of_t({"a", "b", 1000}), "a/b;q=1.000");

  const std::pair<std::string, std::string> html{"text", "html"};
  auto best = [&](const char* ranges) { return accept::string_of_t(*accept::preferred_match(html, accept::ts_of_string(ranges))); };
  EXPECT_EQ(best("text/*;q=0.9,text/html;q=0.9"), "text/*;q=0.900");
  EXPECT_EQ(best("text/html;q=0.1,*/*;q=0.9"), "*/*;q=0.900");
  EXPECT_EQ(best("text/html,text/*"), "text/*;q=1.000");
  EXPECT_FALSE(accept::preferred_match(html, accept::ts_of_string("image/png,text/plain")));
}

TEST(CannedHeaders, LinesAndOutput) {
  EXPECT_EQ(http_200_ok(), (lines{"HTTP/1.1 200 OK", "Connection: keep-alive", "Cache-Control: no-cache, no-store"}));
  EXPECT_EQ(http_200_ok("1.0", false)[1], "Connection: close");
  EXPECT_EQ(http_200_ok_with_content(42),
            (lines{"HTTP/1.1 200 OK", "Connection: keep-alive", "Content-Length: 42", "Cache-Control: no-cache, no-store"}));
  EXPECT_EQ(http_302_redirect("http://h/x"),
            (lines{"HTTP/1.1 302 Found", "Connection: close", "Cache-Control: no-cache, no-store", "Location: http://h/x"}));
  EXPECT_EQ(http_400_badrequest()[0], "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(http_403_forbidden()[0], "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(http_404_missing(), (lines{"HTTP/1.1 404 Not Found", "Connection: close", "Cache-Control: no-cache, no-store"}));
  EXPECT_EQ(http_500_internal_server_error()[0], "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(http_501_method_not_implemented()[0], "HTTP/1.0 501 Method Not Implemented");

  http_svr::test::Peer p;
  output_http(p.fd(), {"HTTP/1.1 200 OK", "A: b", ""});
  EXPECT_EQ(p.written(), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
}

// A version or URL that would end a line early is refused, naming the
// function and the field, as the response writer does.
TEST(CannedHeaders, UnsafeFieldsAreRefused) {
  struct Case {
    const char* expected;
    std::function<lines()> build;
  };
  const std::string nul("1\0", 2);
  const Case cases[] = {
      {"Http.http_302_redirect: CR, LF or NUL in url", [] { return http_302_redirect("/x\r\nSet-Cookie: s=1"); }},
      {"Http.http_302_redirect: CR, LF or NUL in url", [] { return http_302_redirect("/x\n"); }},
      {"Http.http_302_redirect: CR, LF or NUL in url", [] { return http_302_redirect(std::string("/x\0y", 4)); }},
      {"Http.http_302_redirect: white space, CR, LF or NUL in version", [] { return http_302_redirect("/", "1.1\r\n"); }},
      {"Http.http_200_ok: white space, CR, LF or NUL in version", [] { return http_200_ok("1.1\r\nX: y"); }},
      {"Http.http_200_ok_with_content: white space, CR, LF or NUL in version",
       [] { return http_200_ok_with_content(1, "1.1 200 OK\r\n"); }},
      {"Http.http_400_badrequest: white space, CR, LF or NUL in version", [] { return http_400_badrequest("\n"); }},
      {"Http.http_403_forbidden: white space, CR, LF or NUL in version", [] { return http_403_forbidden("\r"); }},
      {"Http.http_404_missing: white space, CR, LF or NUL in version", [&] { return http_404_missing(nul); }},
      {"Http.http_500_internal_server_error: white space, CR, LF or NUL in version",
       [] { return http_500_internal_server_error("1.0\r\n"); }},
      {"Http.http_501_method_not_implemented: white space, CR, LF or NUL in version",
       [] { return http_501_method_not_implemented("1.0\n"); }},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.expected;
    } catch (const Invalid_argument& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
  }
  // What a URL may hold besides: spaces, tabs, any other byte.
  EXPECT_EQ(http_302_redirect("/a b\t\x7f\xff")[3], "Location: /a b\t\x7f\xff");
}

TEST(LazyLists, RestProducedAfterEachElement) {
  std::string trace;
  std::function<ll<int>(int)> from = [&](int i) -> ll<int> {
    trace += "p" + std::to_string(i);
    if (i == 3) return {};
    return {std::make_pair(i, [&from, i] { return from(i + 1); })};
  };
  ll_iter<int>([&](int x) { trace += "e" + std::to_string(x); }, from(0));
  EXPECT_EQ(trace, "p0e0p1e1p2e2p3");
}

}  // namespace
}  // namespace q4::http
