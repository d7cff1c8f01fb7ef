/*
 * Checks how a backtrace is written as an S-expression and read back. Writing gives one record per
 * frame with its fields in a fixed order, while reading takes them in any order. Malformed input
 * must raise Of_sexp_error, and the tests compare both its message and the part of the input it
 * carries.
 */
#include "backtrace/lib/backtrace_sexp.h"

#include <gtest/gtest.h>

#include <string>

namespace q4::backtrace {
namespace {

// Malformed text only records a failure here and yields the empty list, which converts to an empty
// backtrace, so the caller carries on.
sexp::t read(const std::string& text) {
  auto s = sexp::of_string(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s.value_or(sexp::t::list({}));
}

// The second frame has blanks in both strings and a negative line, so a round trip covers quoting
// and the sign.
const t two_frames(std::vector<frame>{{"q4d", "a.cpp", 12}, {"q4d @ host", "my file.cpp", -1}});

TEST(BacktraceSexp, WritesOneRecordPerFrameFieldsInOrder) {
  EXPECT_EQ(sexp::to_string(sexp_of_t(two_frames)),
            R"((((process q4d) (filename a.cpp) (line 12)) ((process "q4d @ host") (filename "my file.cpp") (line -1))))");
  EXPECT_EQ(sexp::to_string(sexp_of_t(empty)), "()");
  EXPECT_EQ(t_of_sexp(sexp_of_t(two_frames)), two_frames);
}

TEST(BacktraceSexp, ReadsTheFieldsInAnyOrder) {
  // The number may be written in hexadecimal: 0x1f is read as 31.
  EXPECT_EQ(t_of_sexp(read(R"((((line 0x1f) (filename "b c") (process p)) ((filename f) (process q) (line 2))))")),
            t(std::vector<frame>{{"p", "b c", 31}, {"q", "f", 2}}));
  EXPECT_EQ(t_of_sexp(read("()")), empty);
}

TEST(BacktraceSexp, RefusesWhatIsNoBacktraceNamingTheTypeAndTheValue) {
  struct Case {
    std::string text, message, value;
  };
  const std::string frame_loc = "backtrace/lib/backtrace.h.frame_of_sexp: ";
  // The value carried is the smallest part at fault: a badly shaped field, a field's value that
  // does not convert, or the whole record when its set of names is wrong. Duplicates are reported
  // before unexpected or missing names, so two process fields beside a size field give only
  // "duplicate fields: process". Missing names follow the order process, filename, line, whatever
  // the input's order.
  const Case cases[] = {
      {"x", "backtrace/lib/backtrace.h.t_of_sexp: list expected, got an atom", "x"},
      {"(x)", frame_loc + "record expected, got an atom", "x"},
      {"((x))", frame_loc + "a record field is a pair (name value) whose name is an atom", "x"},
      {"(((line) (process p)))", frame_loc + "a record field is a pair (name value) whose name is an atom", "(line)"},
      {"(((line 1 2)))", frame_loc + "a record field is a pair (name value) whose name is an atom", "(line 1 2)"},
      {"(((process p) ((line) 1)))", frame_loc + "a record field is a pair (name value) whose name is an atom",
       "((line) 1)"},
      {"(((process p) (line 1) (line 2) (filename f) (process q)))", frame_loc + "duplicate fields: line process",
       "((process p) (line 1) (line 2) (filename f) (process q))"},
      {"(((process p) (size 1) (filename f) (line 1) (x y)))", frame_loc + "unexpected fields: size x",
       "((process p) (size 1) (filename f) (line 1) (x y))"},
      {"(((process p) (process p) (size 1)))", frame_loc + "duplicate fields: process",
       "((process p) (process p) (size 1))"},
      {"(((filename f)))", frame_loc + "missing fields: process line", "((filename f))"},
      {"(())", frame_loc + "missing fields: process filename line", "()"},
      {"(((process (p)) (filename f) (line 1)))", "string_of_sexp: atom expected, got a list", "(p)"},
      {"(((process p) (filename f) (line 1.5)))", "int_of_sexp: not an integer", "1.5"},
      {"(((process p) (filename f) (line (1))))", "int_of_sexp: atom expected, got a list", "(1)"},
      {"(((process p) (filename f) (line 1)) 7)", frame_loc + "record expected, got an atom", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)t_of_sexp(read(c.text));
      // Reached only when the conversion raised nothing; without it an accepted bad input would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const sexp::Of_sexp_error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(sexp::to_string(e.sexp()), c.value);
    }
  }
}

}  // namespace
}  // namespace q4::backtrace
