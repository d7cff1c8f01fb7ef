/*
 * Pins down the number readers and float printers of base/numbers.h with tables of texts and exact
 * results. The parse_ readers answer nullopt for a text they refuse, while the _of_string readers
 * throw a Failure carrying a fixed message. The parse tables stream the input into the assertion,
 * so a failing row names itself.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/exn.h"

namespace q4 {
namespace {

TEST(Numbers, Int64Syntax) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Plain decimals must fit the signed range, so 9223372036854775808 is refused. The 0x and 0u
  // forms accept all 64 bits and wrap as two's complement: 0xffffffffffffffff gives -1.
  // Underscores may follow a digit, even at the end, but may not come first or directly after a
  // prefix.
  const Case cases[] = {
      {"0", 0},
      {"-42", -42},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0b101", 5},
      {"0u18446744073709551615", -1},
      {"2_5", 25},
      {"1__", 1},
      {"0xffffffffffffffff", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},
      {"0x", std::nullopt},
      {"0x_1", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0b2", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int64(c.text), c.value) << c.text;
}

TEST(Numbers, Int32Range) {
  EXPECT_EQ(parse_int32("2147483647"), 2147483647);
  EXPECT_EQ(parse_int32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_int32("2147483648"), std::nullopt);
  // 2^32 + 1 would become 1 if its upper bits were cut off; nullopt shows that the range is
  // checked before narrowing.
  EXPECT_EQ(parse_int32("4294967297"), std::nullopt);
  // Hex may fill all 32 bits and wraps to -1; the next line needs a 33rd bit and is refused.
  EXPECT_EQ(parse_int32("0xffffffff"), -1);
  EXPECT_EQ(parse_int32("0x100000000"), std::nullopt);
}

TEST(Numbers, FloatSyntax) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Values out of range are still numbers: 1e400 reads as infinity and 1e-400 as zero. Hex
  // exponents are powers of two, so 0x1.8p1 is 1.5 * 2 = 3. An exponent takes one sign at most and
  // needs a digit.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+3e2", 300.0},
      {"1_000.5", 1000.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"0x1.8p1", 3.0},
      {"-0x10", -16.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {" 1", std::nullopt},
      {"0x", std::nullopt},
      {"--1", std::nullopt},
      {"0x2p+-5", std::nullopt},
      {"0x2p+-0003652445983189014257", std::nullopt},
      {"1e+-5", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1p-2", 0.25},
      {"0x1p+99999999999999", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  // NaN is unequal to itself, so a table row compared with EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  // Exact equality holds when the reader rounds to the same double as the compiler.
  EXPECT_EQ(parse_float("0.1"), 0.1);
  EXPECT_EQ(parse_float("1.7976931348623157e308"), std::numeric_limits<double>::max());
}

TEST(Numbers, RaisingFormsCarryTheReadersMessage) {
  // Gives back the text of the Failure f throws; a normal return yields a text that matches no
  // expected message.
  auto message = [](auto f) -> std::string {
    try {
      f();
    } catch (const Failure& e) {
      return e.message();
    }
    return "no failure";
  };
  EXPECT_EQ(message([] { int64_of_string("x"); }), "Int64.of_string");
  EXPECT_EQ(message([] { int32_of_string("x"); }), "Int32.of_string");
  EXPECT_EQ(message([] { int_of_string("x"); }), "int_of_string");
  EXPECT_EQ(message([] { float_of_string("x"); }), "float_of_string");
  EXPECT_EQ(int64_of_string("-0x10"), -16);
}

TEST(Numbers, FloatText) {
  struct Case {
    double value;
    const char* g6;    // format_g(value, 6)
    const char* text;  // string_of_float
  };
  // string_of_float keeps 12 significant digits and adds a dot when the result would read as an
  // integer: 1 becomes "1.", while 1e+20 and inf stay as they are.
  const Case cases[] = {
      {1.0, "1", "1."},
      {-3.0, "-3", "-3."},
      {0.5, "0.5", "0.5"},
      {1e20, "1e+20", "1e+20"},
      {1.0 / 3, "0.333333", "0.333333333333"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_g(c.value, 6), c.g6);
    EXPECT_EQ(string_of_float(c.value), c.text);
  }
  EXPECT_EQ(format_g(0.1, 17), "0.10000000000000001");
  EXPECT_EQ(format_g(std::nan(""), 6), "nan");
}

}  // namespace
}  // namespace q4
