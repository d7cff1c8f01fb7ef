#include "base/shown_url.h"

#include <gtest/gtest.h>

namespace q4 {
namespace {

TEST(ShownUrl, WithoutUserinfo) {
  EXPECT_EQ(url_without_userinfo("http://a:b:c@h:80/p@q"), "http://h:80/p@q");
  EXPECT_EQ(url_without_userinfo("http://h/p"), "http://h/p");
  EXPECT_EQ(url_without_userinfo("no scheme @ all"), "no scheme @ all");
}

// Keys stay, values and fragments give way to marks; a piece without "=" may
// be a token and goes whole.
TEST(ShownUrl, QueryValuesAndFragmentsAreMarked) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:39419/RPC2?session_id=OpaqueRef:1", "http://127.0.0.1:39419/RPC2?session_id=<hidden>"},
      {"http://u:pw@h/x?a=1&b=x=y&TOKEN&&c=#frag", "http://h/x?a=<hidden>&b=<hidden>&<hidden>&&c=#<hidden>"},
      {"file:///tmp/s?x=1", "file:///tmp/s?x=<hidden>"},
      {"http://h?sid=1", "http://h?sid=<hidden>"},
      {"http://h/p#f?x=1", "http://h/p#<hidden>"},
      {"http://h/p?#", "http://h/p?#"},
      {"http://h/p", "http://h/p"},
      // An escape the reader refuses is named; the value stays hidden.
      {"http://h/p?a=1&sid=%zzsecret&t=100%", "http://h/p?a=<hidden>&sid=<bad escape>&t=<bad escape>"},
      {"http://h/p?SECRET%g1#%41", "http://h/p?<bad escape>#<hidden>"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(shown_url(url), shown) << url;
    for (const char* secret : {"OpaqueRef", "pw", "TOKEN", "frag", "secret", "SECRET", "100"})
      EXPECT_EQ(shown_url(url).find(secret), std::string::npos) << url;
  }
  EXPECT_EQ(shown_query("k=%4&j=%4a", true), "k=<hidden>&j=<hidden>");
  EXPECT_EQ(shown_query("k=%4&j=%4a", false), "k=<bad escape>&j=<hidden>");
}

// A text refused as a URL loses everything up to its last "@" and from its
// first "?" or "#": where its query begins cannot be trusted either.
TEST(ShownUrl, RefusedTextsAreCutAtTheirQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:8a/p?tok=secret", "http://h:8a/p?<hidden>"},
      {"http://h:8a/p#secret?x", "http://h:8a/p#<hidden>"},
      {"http://u:secret@h:x/?tok=secret", "http://h:x/?<hidden>"},
      // An "@" after the first "?" or "#" may end a password or stand in the
      // query: nothing after the scheme is shown.
      {"http://u:pa?ss@h:x/?tok=secret", "http://<hidden>"},
      {"http://h:8a/p?email=a@b&tok=secret", "http://<hidden>"},
      {"ftp:u:se#cret@h", "ftp:<hidden>"},
      {"http://u:secret@w@h/", "http://h/"},
      {"http:\\\\u:secret@h/", "http:\\\\h/"},
      {"//u:secret@h/", "h/"},
      {"ht tp://h/?", "ht tp://h/?"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(shown_refused_url(text), shown) << text;
    EXPECT_EQ(shown_refused_url(text).find("secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace q4
