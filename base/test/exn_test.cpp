/*
 * Checks the texts exceptions are turned into, and the byte-level string helpers beside them.
 * Exceptions reach exn_text either directly as an Exn or wrapped in an exception_ptr, which also
 * admits foreign types. Printers registered by one test are not removed afterwards, so they match
 * only names starting with "Test." and leave the other cases on their default text whatever the
 * order of the tests.
 */
#include "base/exn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "base/strings.h"

namespace q4 {
namespace {

// Selects the exception_ptr overload, which has to rediscover the type of what it holds.
std::string text_of(std::exception_ptr e) { return exn_text(e); }

TEST(ExnText, DefaultFormatsEachKindOfValue) {
  struct Case {
    Exn exn;
    const char* text;
  };
  // The row of unprintable bytes passes its length explicitly, since a plain C string would end at
  // the NUL and lose "\000".
  const Case cases[] = {
      {Exn("Not_found"), "Not_found"},
      {Exn("M.E", {ExnArg::integer(-42)}), "M.E(-42)"},
      {Exn("M.E", {ExnArg::text("a\"b\\c\n\t\r\b")}), R"(M.E("a\"b\\c\n\t\r\b"))"},
      {Exn("M.E", {ExnArg::text(std::string("\x01\x7f\xff\0", 4))}), R"(M.E("\001\127\255\000"))"},
      {Exn("M.E", {ExnArg::number(1.0), ExnArg::number(0.5), ExnArg::number(1e20)}), "M.E(1., 0.5, 1e+20)"},
      {Exn("M.E", {ExnArg::opaque(), ExnArg::symbol("ENOENT"), ExnArg::integer(3)}), "M.E(_, ENOENT, 3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exn_text(c.exn), c.text);
    EXPECT_STREQ(c.exn.what(), c.text);
  }
}

TEST(ExnText, GenericExceptions) {
  EXPECT_EQ(text_of(std::make_exception_ptr(Failure("Int64.of_string"))), R"(Failure("Int64.of_string"))");
  EXPECT_EQ(text_of(std::make_exception_ptr(Not_found())), "Not_found");
  EXPECT_EQ(text_of(std::make_exception_ptr(Invalid_argument("index out of bounds"))),
            R"(Invalid_argument("index out of bounds"))");
  EXPECT_EQ(text_of(std::make_exception_ptr(Unix_error(ENOENT, "open", "/x"))), R"(Unix_error(ENOENT, "open", "/x"))");
  EXPECT_EQ(text_of(std::make_exception_ptr(Json_parse_error("Blank input data"))),
            R"(Json.Parse_error("Blank input data"))");
}

TEST(ExnText, ForeignExceptions) {
  EXPECT_EQ(text_of(std::make_exception_ptr(std::bad_alloc())), "Out_of_memory");
  // The foreign message is escaped like any text argument, so its inner quotes gain backslashes.
  EXPECT_EQ(text_of(std::make_exception_ptr(std::runtime_error("boom \"x\""))), R"(Failure("boom \"x\""))");
  EXPECT_EQ(text_of(std::make_exception_ptr(42)), "_");
  EXPECT_EQ(text_of(nullptr), "_");
}

TEST(ExnText, PrinterReplacesTextOfWhatItRecognises) {
  register_printer([](const Exn& e) -> std::optional<std::string> {
    if (e.name() != "Test.Custom") return std::nullopt;
    return "Test.Custom(" + std::get<std::string>(e.args()[0].value) + ")";
  });
  // Registered last, this printer is asked first: Test.Custom passes through its nullopt to the
  // earlier printer, while its own throw for Test.Throwing must end in the default text.
  register_printer([](const Exn& e) -> std::optional<std::string> {
    if (e.name() == "Test.Throwing") throw std::runtime_error("printer failed");
    return std::nullopt;
  });
  EXPECT_EQ(exn_text(Exn("Test.Custom", {ExnArg::text("raw")})), "Test.Custom(raw)");
  EXPECT_EQ(exn_text(Exn("Test.Throwing", {ExnArg::text("x")})), R"(Test.Throwing("x"))");
  EXPECT_EQ(exn_text(Exn("Test.Other")), "Test.Other");
}

TEST(ExnText, CurrentExceptionAndCatchingByType) {
  try {
    failwith("bad");
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "bad");
    // Must stay inside the handler, as the text is taken from the exception being handled.
    EXPECT_EQ(current_exn_text(), R"(Failure("bad"))");
    EXPECT_GT(f.raise_point().count, 0);
  }
}

TEST(Strings, LowercaseOnlyAsciiLetters) {
  // The last two bytes are one accented capital in UTF-8 and must come through unchanged.
  EXPECT_EQ(lowercase_ascii("AbC-Z\xc3\x89"), "abc-z\xc3\x89");
}

// An excerpt is the text when it fits, else its start and "...", never
// ending inside a UTF-8 sequence.
TEST(Strings, ExcerptCutsLongTextsAtACharacter) {
  const std::string fits(kExcerptBytes, 'a');
  EXPECT_EQ(excerpt(fits), fits);
  EXPECT_EQ(excerpt(fits + "b"), fits + "...");
  const std::string e_acute = "\xc3\xa9";
  // The text is 4097 bytes long and the cut at 4096 falls on the second byte of the accented
  // letter, so the whole letter goes and 4095 bytes remain.
  EXPECT_EQ(excerpt(std::string(kExcerptBytes - 1, 'a') + e_acute), std::string(kExcerptBytes - 1, 'a') + "...");
  // Here the letter ends exactly at byte 4096 and the cut falls on "b", so nothing is stepped back
  // over.
  EXPECT_EQ(excerpt(std::string(kExcerptBytes - 2, 'a') + e_acute + "b"),
            std::string(kExcerptBytes - 2, 'a') + e_acute + "...");
}

}  // namespace
}  // namespace q4
