/*
 * Checks the byte-string helpers by comparing results with literal expectations. No state passes
 * between the tests. Where the result alone would not prove enough, a test also counts or records
 * the callback calls, or compares buffer addresses to show that an unchanged string was handed
 * back without a copy.
 */
#include "stdext/lib/sarn-stdext-std/xstringext.h"

#include <gtest/gtest.h>

namespace q4::xstringext::string {
namespace {

using Strings = std::vector<std::string>;

TEST(Xstringext, SplitCutsLevelByLevel) {
  struct Case {
    const char* s;
    std::int64_t limit;
    Strings pieces;
  };
  // The limit counts pieces, not cuts: 2 cuts "a,b,c" once and leaves "b,c" whole. Any negative
  // limit acts like -1, and a limit above the number of pieces changes nothing.
  const Case cases[] = {
      {"a,b,c", -1, {"a", "b", "c"}},
      {"a,b,c", -7, {"a", "b", "c"}},
      {"a,b,c", 2, {"a", "b,c"}},
      {"a,b,c", 3, {"a", "b", "c"}},
      {"a,b,c", 9, {"a", "b", "c"}},
      {"a,b", 1, {"a,b"}},
      {"a,b", 0, {"a,b"}},
      {",a,", -1, {"", "a", ""}},
      {"a,,b", -1, {"a", "", "b"}},
      {"", -1, {""}},
      {"abc", -1, {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(',', c.s, c.limit), c.pieces) << c.s << " " << c.limit;
  EXPECT_EQ(split(',', "x,y"), (Strings{"x", "y"}));
}

TEST(Xstringext, SplitFStripAndTrim) {
  // Unlike `split`, a run of separators, also at either end, yields no empty pieces.
  EXPECT_EQ(split_f(isspace, "  a b  c "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split_f(isspace, "   "), Strings{});
  EXPECT_EQ(split_f(isspace, ""), Strings{});
  EXPECT_EQ(split_f(isspace, "ab"), Strings{"ab"});
  EXPECT_EQ(strip(isspace, " \tx y\r\n"), "x y");
  EXPECT_EQ(strip(isspace, " \t "), "");
  // Only the last newline goes, so one of the two stays.
  EXPECT_EQ(rtrim("a\n\n"), "a\n");
  EXPECT_EQ(rtrim("a\r\n"), "a\r");
  EXPECT_EQ(rtrim("a"), "a");
  // The unqualified name finds this namespace's function, which is narrower than the C library's:
  // that one also accepts form feed and vertical tab.
  EXPECT_FALSE(isspace('\f'));
  EXPECT_FALSE(isspace('\v'));
  EXPECT_TRUE(isspace('\r'));
}

TEST(Xstringext, SearchesAndTests) {
  EXPECT_EQ(find_all("aa", "aaaa"), (std::vector<std::int64_t>{0, 2}));
  // After the match at 0 the search resumes at 3, so the overlapping occurrence at 2 is not
  // reported.
  EXPECT_EQ(find_all("aba", "ababa"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(find_all("abcde", "abc"), std::vector<std::int64_t>{});
  // The searched string comes first here, while `startswith` and `endswith` take the sought text
  // first.
  EXPECT_TRUE(has_substr("abc", ""));
  EXPECT_FALSE(has_substr("", "a"));
  EXPECT_TRUE(has_substr("abc", "bc"));
  EXPECT_TRUE(startswith("", "x"));
  EXPECT_FALSE(startswith("xyz", "xy"));
  EXPECT_TRUE(endswith("yz", "xyz"));
  EXPECT_FALSE(endswith("wxyz", "xyz"));
  EXPECT_EQ(index_opt("abcb", 'b'), 1);
  EXPECT_EQ(index_opt("abc", 'z'), std::nullopt);
}

TEST(Xstringext, SubstringsRaiseTheDocumentedErrors) {
  EXPECT_EQ(sub_before('=', "k=v=w"), "k");
  EXPECT_EQ(sub_after('=', "k=v=w"), "v=w");
  EXPECT_THROW(sub_before('=', "kv"), Not_found);
  EXPECT_THROW(sub_after('=', "kv"), Not_found);
  // A start equal to the length is valid and gives the empty string; 4 is the first one too large.
  EXPECT_EQ(sub_to_end("abc", 3), "");
  EXPECT_EQ(sub_to_end("abc", 1), "bc");
  for (std::int64_t bad : {-1, 4}) {
    try {
      sub_to_end("abc", bad);
      // Records the failure without leaving the test, so the other bad value is still tried.
      ADD_FAILURE() << bad;
    } catch (const Invalid_argument& e) {
      EXPECT_EQ(e.message(), "String.sub / Bytes.sub");
    }
  }
  EXPECT_THROW(init(-1, [](std::int64_t) { return 'x'; }), Invalid_argument);
}

TEST(Xstringext, ReplaceAndFiltersHandBackTheirInputWhenUnchanged) {
  EXPECT_EQ(replace("ab", "x", "abcab"), "xcx");
  EXPECT_EQ(replace("a", "xyz", "banana"), "bxyznxyznxyz");
  // The match at 0 uses up two bytes, and the single "a" left over is copied.
  EXPECT_EQ(replace("aa", "b", "aaa"), "ba");
  // Long enough to live on the heap, where a move hands over the buffer and its address. A short
  // string may be stored inside the object itself, so its address would change even when moved.
  const std::string long_text(100, 'q');
  struct Case {
    std::function<std::string(std::string)> op;
  };
  const Case unchanged[] = {
      {[](std::string s) { return replace("z", "y", std::move(s)); }},
      {[](std::string s) { return filter_chars(std::move(s), [](char) { return true; }); }},
      {[](std::string s) { return map_unlikely(std::move(s), [](char) { return std::nullopt; }); }},
  };
  for (const auto& c : unchanged) {
    std::string s = long_text;
    const char* data = s.data();
    std::string out = c.op(std::move(s));
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out, long_text);
  }
  EXPECT_EQ(filter_chars("a1b2c3", [](char c) { return c >= 'a'; }), "abc");
  // The very first byte is dropped, so there is no kept prefix to start from.
  EXPECT_EQ(filter_chars("1bc", [](char c) { return c >= 'a'; }), "bc");
  auto amp = [](char c) -> std::optional<std::string> {
    if (c == '&') return "&amp;";
    return std::nullopt;
  };
  EXPECT_EQ(map_unlikely("a&b&", amp), "a&amp;b&amp;");
  EXPECT_EQ(map_unlikely("&", amp), "&amp;");
}

TEST(Xstringext, Escaped) {
  // The length is given explicitly and counts the bytes after the escapes are resolved: five here,
  // six on the next line.
  EXPECT_EQ(escaped(std::string("a\"b\n\x01", 5)), "a\\\"b\\n\\001");
  EXPECT_EQ(escaped(std::string("\x7f\\\t\r\b\xff", 6)), "\\127\\\\\\t\\r\\b\\255");
  EXPECT_EQ(escaped("cab", escape_rules{{'a', "AA"}, {'a', "B"}}), "cAAb");
  // An empty rule list is not the same as no rules: the default escapes are off and every byte is
  // copied.
  EXPECT_EQ(escaped("a\n\"", escape_rules{}), "a\n\"");
}

TEST(Xstringext, WalkersVisitInOrderAndNeverCallOnEmpty) {
  int calls = 0;
  auto counting = [&](char c) {
    ++calls;
    return c;
  };
  EXPECT_EQ(map(counting, ""), "");
  EXPECT_EQ(rev_map(counting, ""), "");
  EXPECT_EQ(init(0, [&](std::int64_t) { return counting('x'); }), "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(map([](char c) { return static_cast<char>(c + 1); }, "abc"), "bcd");
  EXPECT_EQ(rev_map([](char c) { return static_cast<char>(c + 1); }, "abc"), "dcb");
  std::vector<std::int64_t> order;
  EXPECT_EQ(init(3, [&](std::int64_t i) {
              order.push_back(i);
              return static_cast<char>('a' + i);
            }),
            "abc");
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2}));
  std::string seen;
  iteri([&](std::int64_t i, char c) { seen += std::to_string(i) + c; }, "xy");
  rev_iter([&](char c) { seen += c; }, "xy");
  // `iteri` adds "0x" and "1y", then `rev_iter` adds "y" and "x".
  EXPECT_EQ(seen, "0x1yyx");
  EXPECT_EQ(fold_left([](std::string acc, char c) { return acc + c; }, std::string(">"), "ab"), ">ab");
  // Folding from the right visits 'b' first: ">" becomes ">b", then ">ba".
  EXPECT_EQ(fold_right([](char c, std::string acc) { return acc + c; }, "ab", std::string(">")), ">ba");
  EXPECT_EQ(implode(explode("hello")), "hello");
  EXPECT_EQ(explode("ab"), (std::vector<char>{'a', 'b'}));
  // The string holds one zero byte; a plain "" literal would compare as length 0.
  EXPECT_EQ(of_char('\0'), std::string(1, '\0'));
}

TEST(Xstringext, CallerExceptionsPassThrough) {
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // `map` cannot store in a byte.
  auto boom = [](char) -> char { throw Failure("boom"); };
  EXPECT_THROW(map(boom, "a"), Failure);
  EXPECT_THROW(split_f([](char) -> bool { throw Not_found(); }, "a"), Not_found);
}

}  // namespace
}  // namespace q4::xstringext::string
