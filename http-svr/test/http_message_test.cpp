/*
 * Pins the exact text of HTTP requests and responses as they are written, and the reading of
 * request lines. The same records are also checked in their other forms: the list of header lines,
 * the debug text, and for requests the RPC value, which must convert back to an equal record. Two
 * tables hold field values that could end or split a header line, and every one must raise
 * Invalid_argument naming the field. Requests are checked when built and again when written;
 * responses are checked when written.
 */
#include "http-svr/http_message.h"

#include <gtest/gtest.h>

#include "http-svr/http_rpc.h"
#include "http-svr/test/log_capture.h"

namespace q4::http {
namespace {

using rpc::Value;

TEST(Request, WireGoldens) {
  // The size of a body wins over a given length (2, not 7), while a length without a body is
  // written as given. In the query and the cookies a space becomes "+" and reserved characters
  // become percent escapes. Additional headers come last, as "name:value" without a space, and are
  // written even where they repeat the name of a known one. The Basic credentials are the base64
  // form of "root:pw".
  const std::pair<request::t, std::string> cases[] = {
      {request::make(Post{}, "/", "a", {.body = "xy"}),
       "POST / HTTP/1.1\r\ncontent-length: 2\r\nuser-agent: a\r\nconnection: keep-alive\r\n\r\nxy"},
      {request::make(Post{}, "/", "a", {.length = 7, .body = "xy"}),
       "POST / HTTP/1.1\r\ncontent-length: 2\r\nuser-agent: a\r\nconnection: keep-alive\r\n\r\nxy"},
      {request::make(Get{}, "/p", "ua", {.keep_alive = false, .length = 7}),
       "GET /p HTTP/1.1\r\ncontent-length: 7\r\nuser-agent: ua\r\nconnection: close\r\n\r\n"},
      {request::make(Get{}, "/q", "u", {.query = {{"a b", "c&d"}}}),
       "GET /q?a+b=c%26d HTTP/1.1\r\nuser-agent: u\r\nconnection: keep-alive\r\n\r\n"},
      {request::make(Connect{}, "/c", "u",
                     {.version = "1.0",
                      .accept = "text/*",
                      .cookie = {{"session_id", "OpaqueRef:1"}, {"x y", "&"}},
                      .auth = Basic{"root", "pw"},
                      .subtask_of = "t2",
                      .headers = {{"x-y", "1"}, {"task-id", "dup"}},
                      .content_type = "text/xml",
                      .host = "h"}),
       "CONNECT /c HTTP/1.0\r\ncookie: session_id=OpaqueRef%3a1&x+y=%26\r\naccept: text/*\r\n"
       "authorization: Basic cm9vdDpwdw==\r\nsubtask-of: t2\r\ncontent-type: text/xml\r\nhost: h\r\n"
       "user-agent: u\r\nconnection: keep-alive\r\nx-y:1\r\ntask-id:dup\r\n\r\n"},
      {request::of_request_line("GET / HTTP/1.0"), "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"},
  };
  for (const auto& [r, wire] : cases) EXPECT_EQ(request::to_wire_string(r), wire);

  // With a transfer encoding set no content-length line is written, although the request has a
  // body. The header list also leaves out the body and the closing blank line.
  request::t all = request::make(Put{}, "/u", "ua", {.body = "b"});
  all.transfer_encoding = "chunked";
  all.task = "t1";
  EXPECT_EQ(request::to_header_list(all),
            (std::vector<std::string>{"PUT /u HTTP/1.1", "transfer-encoding: chunked", "task-id: t1", "user-agent: ua",
                                      "connection: keep-alive"}));
}

TEST(Request, FramePrefixCountsTheHeaderOnly) {
  request::t r = request::make(Get{}, "/abc", "u", {.frame = true, .body = "BODY"});
  std::string header = "GET /abc HTTP/1.1\r\ncontent-length: 4\r\nuser-agent: u\r\nconnection: keep-alive\r\n\r\n";
  char prefix[32];
  // The count takes in the blank line but not the four bytes of the body: 79 here, written with
  // twelve digits.
  std::snprintf(prefix, sizeof prefix, "FRAME %012zu", header.size());
  EXPECT_EQ(request::to_wire_string(r), prefix + header + "BODY");
  request::t forty = request::of_request_line("GET / HTTP/1");
  forty.frame = true;
  EXPECT_EQ(request::to_wire_string(forty), "FRAME 000000000040GET / HTTP/1\r\nconnection: keep-alive\r\n\r\n");
}

TEST(Request, UnsafeFieldsAreRefused) {
  // Each request is built by a function because make raises for these values, and that has to
  // happen inside the try below, not while the table is set up.
  struct Case {
    const char* field;
    std::function<request::t()> build;
  };
  // White space is refused in the method, uri and version because it would split the start line;
  // elsewhere the rows hold line breaks or a NUL. An empty method is refused too, and so is a
  // Basic user with a colon, since the first colon separates user from password. The explicit
  // length of 3 keeps the NUL inside the subtask_of string.
  const Case cases[] = {
      {"method", [] { return request::make(Unknown{"GET /x HTTP/1.1\r\n"}, "/", "u"); }},
      {"method", [] { return request::make(Unknown{""}, "/", "u"); }},
      {"uri", [] { return request::make(Get{}, "/a\r\nx: y", "u"); }},
      {"uri", [] { return request::make(Get{}, "/a b", "u"); }},
      {"version", [] { return request::make(Get{}, "/", "u", {.version = "1.1\n"}); }},
      {"user_agent", [] { return request::make(Get{}, "/", "u\r\nx: y"); }},
      {"accept", [] { return request::make(Get{}, "/", "u", {.accept = "a\n"}); }},
      {"subtask_of", [] { return request::make(Get{}, "/", "u", {.subtask_of = std::string("a\0b", 3)}); }},
      {"content_type", [] { return request::make(Get{}, "/", "u", {.content_type = "\r"}); }},
      {"host", [] { return request::make(Get{}, "/", "u", {.host = "h\r\n"}); }},
      {"auth", [] { return request::make(Get{}, "/", "u", {.auth = UnknownAuth{"x\r\ny"}}); }},
      {"auth", [] { return request::make(Get{}, "/", "u", {.auth = Basic{"a:b", "c"}}); }},
      {"additional_headers", [] { return request::make(Get{}, "/", "u", {.headers = {{"x", "1\r\nz: 2"}}}); }},
      {"additional_headers", [] { return request::make(Get{}, "/", "u", {.headers = {{"x: y\r\nz", "1"}}}); }},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.field;
    } catch (const Invalid_argument& e) {
      // The message must name the field at fault, so a refusal for some other reason does not
      // pass.
      EXPECT_NE(e.message().find(c.field), std::string::npos) << e.message();
    }
  }
  // A record changed after it was built is checked again when written.
  request::t r = request::make(Get{}, "/", "u");
  // Assigning to the member bypasses the checks in make, which leaves the writer as the last place
  // to stop the extra line.
  r.task = "t\r\nevil: 1";
  EXPECT_THROW(request::to_wire_string(r), Invalid_argument);
  EXPECT_NO_THROW(request::to_string(r));  // the debug text never raises
  // Cookies and the query are URL-encoded, so line breaks in them are harmless.
  EXPECT_EQ(request::to_header_list(request::make(Get{}, "/", "u", {.cookie = {{"a", "\r\n"}}}))[1], "cookie: a=%0d%0a");
}

TEST(Request, RequestLines) {
  request::t r = request::of_request_line("GET /a?b=1 HTTP/1.1");
  EXPECT_EQ(r.m, method_t(Get{}));
  EXPECT_EQ(r.uri, "/a");
  EXPECT_EQ(r.query, (pairs{{"b", "1"}}));
  EXPECT_EQ(r.version, "1.1");
  EXPECT_FALSE(r.close);
  EXPECT_FALSE(r.frame);
  // Runs of blanks separate the words, and blanks before the first are skipped. The CR at the end
  // is dropped, and the version is whatever follows the slash, with the name before it not
  // compared to HTTP.
  EXPECT_EQ(request::of_request_line("  BREW \t /pot   FOO/2\r").version, "2");
  EXPECT_EQ(request::of_request_line("BREW /pot FOO/2").m, method_t(Unknown{"BREW"}));
  // In order: two words, four words, a second "?" in the target, a protocol without a slash, and
  // an empty line.
  for (const char* bad : {"GET /", "GET / HTTP/1.1 x", "GET /a?b?c HTTP/1.1", "GET / HTTP1.1", ""})
    EXPECT_THROW(request::of_request_line(bad), Http_parse_failure) << bad;
  // A bad escape in the query has its own exception type, apart from the failures of the line's
  // shape.
  EXPECT_THROW(request::of_request_line("GET /?a=%zz HTTP/1.1"), Malformed_url);
}

// A line refused for its version is logged with the query values of its
// target hidden, as they may be session identifiers.
TEST(Request, ARefusedLineIsLoggedWithoutItsQueryValues) {
  http_svr::test::LogCapture log;
  EXPECT_THROW(request::of_request_line("GET  /RPC2?session_id=OpaqueRef:s3cret&a=1 HTTP1.1"), Http_parse_failure);
  // Only the values are replaced. The method, the path, the keys and even the double space stay,
  // so the log still shows why the line was refused.
  EXPECT_TRUE(log.saw("Failed to parse: GET  /RPC2?session_id=<hidden>&a=<hidden> HTTP1.1"));
  EXPECT_FALSE(log.saw("s3cret"));
}

TEST(Request, DebugText) {
  request::t r = request::make(Post{}, "/x", "ua",
                               {.cookie = {{"session_id", "secret"}, {"b", "2"}},
                                .length = 5,
                                .auth = Basic{"u", "pw"},
                                .content_type = "text/xml",
                                .query = {{"k", "v"}, {"a", "b"}}});
  // Cookies appear by name only and the credentials are left out altogether, while the pairs of
  // the query are shown in full.
  EXPECT_EQ(request::to_string(r),
            "{ frame = false; method = POST; uri = /x; query = [ k=v; a=b ]; content_length = [ 5 ]; "
            "transfer encoding = ; version = 1.1; cookie = [ session_id; b ]; task = ; subtask_of = ; "
            "content-type = text/xml; host = ; user_agent = ua }");
  EXPECT_EQ(request::to_string(r).find("secret"), std::string::npos);
}

TEST(Request, RpcForm) {
  request::t r = request::make(Post{}, "/x", "ua", {.cookie = {{"c", "1"}}, .auth = Basic{"u", "p"}, .body = "b"});
  Value v = request::rpc_of_t(r);
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.as_dict()) keys.push_back(k);
  // Optional fields without a value have no key. That includes content_length, although there is a
  // body: its size is worked out when the request is written. The lookups by position below depend
  // on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"m", "uri", "query", "version", "frame", "auth", "cookie", "user_agent",
                                            "close", "additional_headers", "body"}));
  EXPECT_EQ(v.as_dict()[0].second, Value::String("Post"));
  EXPECT_EQ(v.as_dict()[6].second, Value::Dict({{"c", Value::String("1")}}));
  EXPECT_EQ(request::t_of_rpc(v), r);
  request::t blank = request::blank();
  // 2 to the power of 40 does not fit in 32 bits, so the round trip shows that the length keeps
  // its full width.
  blank.content_length = 1LL << 40;
  EXPECT_EQ(request::t_of_rpc(request::rpc_of_t(blank)), blank);

  // Keys match in any case and a later duplicate wins.
  Value::Variant dict = v.v;
  // This refers into the copy made above, so the edits leave the original value unchanged.
  auto& d = std::get<rpc::Dict>(dict);
  // Position 1 is the "uri" entry; renaming it and then appending a second "uri" tests the
  // matching of case and the choice among duplicates together.
  d[1].first = "URI";
  d.emplace_back("uri", Value::String("/later"));
  EXPECT_EQ(request::t_of_rpc(Value{Value::Dict(d)}).uri, "/later");

  // The first dictionary lacks several required fields, and the message names additional_headers,
  // so the order in which fields are looked up is part of what this pins. The keys are in
  // capitals, yet neither is reported as missing.
  const std::pair<Value, std::string> failures[] = {
      {Value::Dict({{"URI", Value::String("/")}, {"M", Value::String("Get")}}),
       "Undefined field: Expecting 'additional_headers'"},
      {Value::String("x"), "Expecting Rpc.Dict, but found 'S(x)'"},
  };
  for (const auto& [bad, message] : failures) {
    try {
      request::t_of_rpc(bad);
      ADD_FAILURE() << message;
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(Response, WireAndDebugText) {
  // The length comes from the three-byte body. Unlike a request, a response is written without a
  // connection line.
  EXPECT_EQ(response::to_wire_string(response::make("200", "OK", {.task = "t", .headers = {{"x-a", "1"}}, .body = "abc"})),
            "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ntask-id: t\r\nx-a:1\r\n\r\nabc");
  // This one states a length of 0, whereas unknown_error below writes no length at all.
  EXPECT_EQ(response::to_wire_string(response::server_error()),
            "HTTP/1.1 500 internal error\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(response::to_header_list(response::unknown_error()),
            (std::vector<std::string>{"HTTP/1.1 500 Unknown error message"}));
  std::string framed = response::to_wire_string(response::make("404", "Not Found", {.frame = true, .version = "1.0"}));
  EXPECT_EQ(framed, "FRAME 000000000026HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(response::to_string(response::make("200", "OK", {.length = 12, .headers = {{"a", "1"}, {"b", "2"}}})),
            "{ frame = false; version = 1.1; code = 200; message = OK; content_length = Some 12; task = None; "
            "additional_headers = [ a=1; b=2 ] }");
}

// As for requests: nothing a response carries may end a line early.
TEST(Response, UnsafeFieldsAreRefused) {
  // The responses can be stored ready-made because make accepts these values; the refusal comes
  // from the writers.
  struct Case {
    const char* field;
    response::t r;
  };
  // A space is refused in the version, where it would split the status line, but is allowed in the
  // message, which runs to the end of that line.
  const Case cases[] = {
      {"version", response::make("200", "OK", {.version = "1.1\r\nx: y"})},
      {"version", response::make("200", "OK", {.version = "1 .1"})},
      {"code", response::make("200\n", "OK")},
      {"message", response::make("200", "OK\r\nset-cookie: s=1")},
      {"message", response::make("200", std::string("O\0K", 3))},
      {"task", response::make("200", "OK", {.task = "t\n"})},
      {"additional_headers", response::make("200", "OK", {.headers = {{"x", "1\r\nz: 2"}}})},
      {"additional_headers", response::make("200", "OK", {.headers = {{"x: y\r\nz", "1"}}})},
  };
  for (const auto& c : cases) {
    // Both writers must refuse each value, as either result may be sent.
    for (bool wire : {true, false}) {
      try {
        if (wire)
          response::to_wire_string(c.r);
        else
          response::to_header_list(c.r);
        ADD_FAILURE() << c.field;
      } catch (const Invalid_argument& e) {
        EXPECT_TRUE(e.message().starts_with("Http.Response: ")) << e.message();
        EXPECT_NE(e.message().find(c.field), std::string::npos) << e.message();
      }
    }
  }
  // Position 3 is the message with a line break in it, so reordering the table changes what this
  // line covers.
  EXPECT_NO_THROW(response::to_string(cases[3].r));  // the debug text never raises
  // A reason phrase keeps its spaces.
  EXPECT_EQ(response::to_header_list(response::make("501", "Method Not Implemented"))[0],
            "HTTP/1.1 501 Method Not Implemented");
}

}  // namespace
}  // namespace q4::http
