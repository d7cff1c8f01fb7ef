/*
 * Checks the text form of S-expressions in both directions. Atoms and lists are built with two
 * short helpers, printed with to_string and parsed with of_string, which returns either a value or
 * an error text ending in a byte offset. The tables pin down when atoms are quoted, which escapes
 * and comments are read, and where each kind of malformed text is reported.
 */
#include "backtrace/lib/sexp.h"

#include <gtest/gtest.h>

#include <string>

namespace q4::sexp {
namespace {

t A(std::string a) { return t::atom(std::move(a)); }
t L(std::vector<t> items) { return t::list(std::move(items)); }

// Printing an atom, then reading it back.
TEST(Sexp, AtomsAreQuotedOnlyWhereTheTextFormNeedsIt) {
  struct Case {
    std::string atom, text;
  };
  // An atom is quoted when it is empty or holds a blank, parenthesis, semicolon, double quote,
  // backslash, control or non-ASCII byte, or the pair #| or |#. In "#a|b#" the two characters are
  // never adjacent, so it stays bare. Numeric escapes are decimal with three digits: byte 0x7f
  // prints as \127. The NUL case passes a length because the literal would otherwise end at the
  // NUL.
  const Case cases[] = {
      {"abc", "abc"},
      {"a.cpp:12", "a.cpp:12"},
      {"#a|b#", "#a|b#"},
      {"'quote", "'quote"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a(b", R"("a(b")"},
      {"a)b", R"("a)b")"},
      {"a;b", R"("a;b")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a#|b", R"("a#|b")"},
      {"a|#b", R"("a|#b")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {std::string("nul\0", 4), R"("nul\000")"},
      {"\x7f", R"("\127")"},
      {"caf\xc3\xa9", R"("caf\195\169")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(A(c.atom)), c.text);
    EXPECT_EQ(of_string(c.text), A(c.atom));
  }
}

TEST(Sexp, ListsPrintWithOneBlankBetweenItems) {
  EXPECT_EQ(to_string(L({})), "()");
  EXPECT_EQ(to_string(L({A("a"), L({A("b"), A("")}), L({})})), R"((a (b "") ()))");
}

TEST(Sexp, ReadsWhatTheTextFormAllows) {
  struct Case {
    std::string text;
    t value;
  };
  // In a quoted atom \x41 is hexadecimal and \065 decimal, so both give "A", while the unknown
  // escape \q keeps its backslash. A backslash before a line break drops the break and the next
  // line's leading blanks; a bare line break is kept.
  const Case cases[] = {
      {"  a  ", A("a")},
      {"(a(b)c)", L({A("a"), L({A("b")}), A("c")})},
      {"(a ; comment (\n b)\t\r\n; last", L({A("a"), A("b")})},
      {"(a\"b\")", L({A("a"), A("b")})},
      {R"("\x41\065\'\q")", A("AA'\\q")},
      {"\"one \\\n    two\"", A("one two")},
      {"\"a\nb\"", A("a\nb")},
      {"((process p) (filename f) (line 1))",
       L({L({A("process"), A("p")}), L({A("filename"), A("f")}), L({A("line"), A("1")})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(of_string(c.text), c.value);
  }
}

TEST(Sexp, RefusesMalformedTextNamingWhereItWentWrong) {
  struct Case {
    std::string text, error;
  };
  // Offsets count from zero and point at the start of the faulty construct. An unclosed list is
  // reported at the innermost one still open: "(a (b" gives byte 3, but "(a (b)" gives byte 0
  // because the inner list was closed. A bad escape is reported at its backslash.
  const Case cases[] = {
      {"", "S-expression: no S-expression at byte 0"},
      {" ; only a comment", "S-expression: no S-expression at byte 17"},
      {"a b", "S-expression: text after the S-expression at byte 2"},
      {"(a) (b)", "S-expression: text after the S-expression at byte 4"},
      {"(a (b)", "S-expression: list not closed at byte 0"},
      {"(a (b", "S-expression: list not closed at byte 3"},
      {")", "S-expression: unexpected ')' at byte 0"},
      {"\"abc", "S-expression: quoted atom not closed at byte 0"},
      {"\"abc\\", "S-expression: quoted atom not closed at byte 0"},
      {R"("\256")", "S-expression: decimal escape above 255 at byte 1"},
      {R"("\25")", "S-expression: bad decimal escape at byte 1"},
      {R"("\xg0")", "S-expression: bad \\x escape at byte 1"},
      {"a#|b", "S-expression: block comment at byte 1"},
      {"(a|#)", "S-expression: block comment at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = of_string(c.text);
    // The error may be read only when there is no value, so this check must stop the test.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Sexp, NestingIsBounded) {
  const std::string deepest = std::string(kMaxDepth, '(') + std::string(kMaxDepth, ')');
  ASSERT_TRUE(of_string(deepest).has_value());
  // The extra parenthesis makes the last opening one, at offset kMaxDepth, the first beyond the
  // limit.
  EXPECT_EQ(of_string("(" + deepest + ")").error(),
            "S-expression: lists nested too deep at byte " + std::to_string(kMaxDepth));
}

TEST(Sexp, EveryByteSurvivesPrintingAndReading) {
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 and never reach 256.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const t value = L({A(all), L({A("#|"), A("|#"), A("\\")}), A("x")});
  EXPECT_EQ(of_string(to_string(value)), value);
}

TEST(Sexp, AConversionErrorCarriesTheOffendingValue) {
  const Of_sexp_error e("int_of_sexp: not an integer", A("x y"));
  // The value is quoted twice: once as an atom with a blank, then again as a text argument, which
  // escapes the inner quotes.
  EXPECT_EQ(exn_text(e), R"(Sexp.Of_sexp_error("int_of_sexp: not an integer", "\"x y\""))");
  EXPECT_EQ(e.sexp(), A("x y"));
}

}  // namespace
}  // namespace q4::sexp
