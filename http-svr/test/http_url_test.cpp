#include "http-svr/http_url.h"

#include <gtest/gtest.h>

#include "testing/failure.h"

namespace q4::http::url {
namespace {

struct Case {
  std::string text;
  t url;
  std::string printed;  // to_string of the parsed URL
};

const Case kCases[] = {
    {"https://[fe80::1]:8443/x/y?a=1", {Http{"fe80::1", std::nullopt, 8443, true}, {"/x/y", {{"a", "1"}}}},
     "https://[fe80::1]:8443/x/y?a=1"},
    {"http://root:secret@host:80/", {Http{"host", Basic{"root", "secret"}, 80, false}, {"/", {}}},
     "http://root:secret@host:80/"},
    {"http://host", {Http{"host", std::nullopt, std::nullopt, false}, {"/", {}}}, "http://host/"},
    {"http://10.0.0.1:/p", {Http{"10.0.0.1", std::nullopt, std::nullopt, false}, {"/p", {}}}, "http://10.0.0.1/p"},
    {"http://[::1]/", {Http{"::1", std::nullopt, std::nullopt, false}, {"/", {}}}, "http://[::1]/"},
    {"file:/var/run/sock?x=1", {File{"/var/run/sock"}, {"/", {{"x", "1"}}}}, "file:/var/run/sock/?x=1"},
    {"file:", {File{"/"}, {"/", {}}}, "file://"},
    {"http://h/a%20b?k=a+b&e", {Http{"h", std::nullopt, std::nullopt, false}, {"/a%20b", {{"k", "a b"}, {"e", ""}}}},
     "http://h/a%20b?k=a+b&e="},
    // Credentials: percent-decoded, split at the first ":", encoded when written.
    {"http://u:p:q@h/", {Http{"h", Basic{"u", "p:q"}, std::nullopt, false}, {"/", {}}}, "http://u:p%3Aq@h/"},
    {"http://a%40b:p%2Fw%25@h/", {Http{"h", Basic{"a@b", "p/w%"}, std::nullopt, false}, {"/", {}}},
     "http://a%40b:p%2Fw%25@h/"},
    // A user name may hold any byte, ":" too (the request writer refuses it).
    {"http://u%3Ax:pw@h/", {Http{"h", Basic{"u:x", "pw"}, std::nullopt, false}, {"/", {}}}, "http://u%3Ax:pw@h/"},
    {"http://u+1:@h/", {Http{"h", Basic{"u+1", ""}, std::nullopt, false}, {"/", {}}}, "http://u+1:@h/"},
    // The authority ends at the first of "/?#".
    {"http://h?x=1", {Http{"h", std::nullopt, std::nullopt, false}, {"/", {{"x", "1"}}}}, "http://h/?x=1"},
    {"https://my-host_1.example:08443", {Http{"my-host_1.example", std::nullopt, 8443, true}, {"/", {}}},
     "https://my-host_1.example:8443/"},
};

TEST(Url, ParseAndPrint) {
  for (const auto& c : kCases) {
    t u = of_string(c.text);
    EXPECT_EQ(u, c.url) << c.text;
    EXPECT_EQ(to_string(u), c.printed) << c.text;
    // A file URL prints its data after the path, so only http URLs read back.
    if (std::holds_alternative<Http>(u.scheme)) {
      EXPECT_EQ(of_string(c.printed), c.url) << c.printed;
    }
  }
}

TEST(Url, Failures) {
  const std::pair<std::string, std::string> failures[] = {
      {"ftp://h/", "Unknown scheme ftp:"},
      {"http:/h/", "Unknown scheme http:"},
      {"https:", "Unknown scheme https:"},
      {"", "Unknown scheme "},
      // A user information without ":" may be a token: it is not shown.
      {"http://user@h/", "Failed to parse authentication substring: <hidden>"},
      {"https://TOKEN@host/x", "Failed to parse authentication substring: <hidden>"},
      {"https://TOKEN%zz@host/x", "Failed to parse authentication substring: <hidden>"},
      {"https://TO KEN@host/x", "Failed to parse authentication substring: <hidden>"},
      {"https://us er:secret@host/x", "Failed to parse authentication substring: us er"},
      // No scheme, or the slashes after it missing or mistyped: the first
      // piece holds the credentials.
      {"admin:secret@10.0.0.1:443/RPC2", "Unknown scheme <hidden>"},
      {"http:admin:secret@h/", "Unknown scheme <hidden>"},
      {"https:\\\\admin:secret@h/", "Unknown scheme <hidden>"},
      {"TOKEN@host/x", "Unknown scheme <hidden>"},
      {"admin:sec/ret@h/", "Unknown scheme <hidden>"},
      {"ftp://admin:secret@h/", "Unknown scheme ftp:"},
      {"ftp:?TOKEN=1/x", "Unknown scheme ftp:?<hidden>"},
      {"http://user:%zz-secret@h/", "Failed to parse authentication substring: user"},
      {"http://u:secret@x@h/", "Failed to parse username password host and port: <hidden>@h"},
      {"http://h:http/", "Failed to parse port: http"},
      {"http://h:65536/", "Failed to parse port: 65536"},
      {"http://h:-1/", "Failed to parse port: -1"},
      {"http://[::1]x/", "Failed to parse port: x"},
      // One authority rule with the URI opener: digits only in a port, a host
      // of unreserved characters or a bracketed IPv6 address, one "@".
      {"http://h:8a/", "Failed to parse port: 8a"},
      {"http://h:0x50/", "Failed to parse port: 0x50"},
      {"http://h:+80/", "Failed to parse port: +80"},
      {"http://h:80:80/", "Failed to parse port: 80:80"},
      {"http://u:secret@w@h/", "Failed to parse username password host and port: <hidden>@h"},
      {"http://127.0.0.1%00.x:8080/", "Failed to parse host: 127.0.0.1%00.x"},
      {"http://h h/", "Failed to parse host: h h"},
      {"http://[::1/", "Failed to parse host: [::1"},
      {"http://[::g]/", "Failed to parse host: [::g]"},
      {"http:///x", "Failed to parse host: "},
      {"https://u:p@:443/", "Failed to parse host: "},
      // A password holding "/", "?" or "#" must be escaped; what is past the
      // authority then is not shown.
      {"http://u:secret/x@h/", "Failed to parse port: <hidden>"},
      {"http://u:secret?x@h/", "Failed to parse port: <hidden>"},
  };
  for (const auto& [text, message] : failures) {
    try {
      of_string(text);
      ADD_FAILURE() << text;
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), message);
      for (const char* secret : {"sec", "TOKEN"}) EXPECT_EQ(e.message().find(secret), std::string::npos);
    }
  }
  EXPECT_THROW(of_string("http://h/p?a?b"), Http_parse_failure);
  const auto malformed = [](const std::string& text) {
    try {
      of_string(text);
    } catch (const Malformed_url&) {
      return current_exn_text();
    }
    return std::string("(no failure)");
  };
  // The query is shown without its values, the one at fault named.
  EXPECT_EQ(malformed("http://h/p?a=%zz"), "Http.Malformed_url(\"a=<bad escape>\")");
  EXPECT_EQ(malformed("file:/s?x=1&session_id=%zzsecret"),
            "Http.Malformed_url(\"x=<hidden>&session_id=<bad escape>\")");
  // A password holding a raw "?" leaves its rest in the query.
  EXPECT_EQ(malformed("http://u:123?a=%zz-secret@h/"), "Http.Malformed_url(\"<hidden>\")");
  const std::string nul("http://h\0x/", 11);
  EXPECT_EQ(q4::test::failure_of([&] { return of_string(nul); }), "Failed to parse host: " + nul.substr(7, 3));
}

TEST(Url, Accessors) {
  t u = of_string("https://u:p@h:1/a?x=1&y=2");
  EXPECT_EQ(get_uri(u), "/a");
  EXPECT_EQ(get_query_params(u), (pairs{{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(get_query(u), "/a?x=1&y=2");
  EXPECT_EQ(get_query(set_uri(u, "/b")), "/b?x=1&y=2");
  EXPECT_EQ(auth_of(u), std::optional<authorization>(Basic{"u", "p"}));
  EXPECT_EQ(auth_of(of_string("file:/s")), std::nullopt);
  EXPECT_EQ(maybe_wrap_IPv6_literal("fe80::1"), "[fe80::1]");
  EXPECT_EQ(maybe_wrap_IPv6_literal("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(maybe_wrap_IPv6_literal("example.org"), "example.org");
}

}  // namespace
}  // namespace q4::http::url
