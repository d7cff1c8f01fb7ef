#include "http-svr/http_url.h"

#include <gtest/gtest.h>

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
    {"http://u+1:@h/", {Http{"h", Basic{"u+1", ""}, std::nullopt, false}, {"/", {}}}, "http://u+1:@h/"},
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
      {"http://user@h/", "Failed to parse authentication substring: user"},
      {"http://user:%zz-secret@h/", "Failed to parse authentication substring: user"},
      {"http://u:secret@x@h/", "Failed to parse username password host and port: <hidden>@h"},
      {"http://h:http/", "Failed to parse port: http"},
      {"http://h:65536/", "Failed to parse port: 65536"},
      {"http://h:-1/", "Failed to parse port: -1"},
      {"http://[::1]x/", "Failed to parse port: x"},
  };
  for (const auto& [text, message] : failures) {
    try {
      of_string(text);
      ADD_FAILURE() << text;
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.message().find("secret"), std::string::npos);
    }
  }
  EXPECT_THROW(of_string("http://h/p?a?b"), Http_parse_failure);
  EXPECT_THROW(of_string("http://h/p?a=%zz"), Malformed_url);
  EXPECT_EQ(std::get<Http>(of_string("http://h:0x50/").scheme).port, 80);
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
