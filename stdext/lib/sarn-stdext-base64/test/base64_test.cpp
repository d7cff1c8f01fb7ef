/*
 * Checks Base64 encoding and decoding against fixed pairs, a round trip over each byte value, and
 * the line between bytes that are dropped and bytes that are refused.
 */
#include "stdext/lib/sarn-stdext-base64/base64.h"

#include <gtest/gtest.h>

#include "base/exn.h"

namespace q4::base64 {
namespace {

TEST(Base64, EncodeAndDecode) {
  struct Case {
    std::string plain;
    std::string coded;
  };
  // The last pair gives its length explicitly because the text starts with a zero byte, and its
  // code contains both "+" and "/".
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="},
      {std::string("\0\xfb\xff", 3), "APv/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.coded);
    EXPECT_EQ(decode(c.coded), c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decode(encode(all)), all);
}

TEST(Base64, DecodeToleratesWhiteSpaceAndMissingPadding) {
  struct Case {
    std::string coded;
    std::string plain;
  };
  const Case cases[] = {
      {"YW\n Jj", "abc"},
      {"YWI", "ab"},
      {"YQ", "a"},
      {"\tY\rWJ\x7fj\x01", "abc"},
      {"YWJj\r\n", "abc"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.coded), c.plain) << c.coded;
}

TEST(Base64, DecodeRefusesBytesOutsideTheAlphabet) {
  // The byte 0x80 survives sanitizing and is then refused, whereas control bytes would have
  // vanished. The last three cases are a stray character and misplaced padding.
  for (std::string bad : {"YW-j", "YW_j", "YW*j", "YWJj\x80", "YWJjZ", "Y===", "YW=j"}) {
    try {
      decode(bad);
      ADD_FAILURE() << bad;
    } catch (const Invalid_argument& e) {
      EXPECT_EQ(e.message(), "Base64.decode");
    }
  }
}

TEST(Base64, SanitizeKeepsHighBytes) {
  // The length 9 carries the string past its embedded zero byte.
  EXPECT_EQ(sanitize(std::string("a \x00\x1f\x20\x7f\x80\xff!", 9)), "a\x80\xff!");
}

}  // namespace
}  // namespace q4::base64
