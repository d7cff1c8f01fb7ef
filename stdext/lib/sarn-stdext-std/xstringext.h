// String extensions: byte-string helpers beside the standard library's own
// operations (which std::string and std::string_view already provide).
//
// A character is one byte; nothing here knows about encodings. Every function
// is pure and thread-safe. Exceptions thrown by caller-supplied functions pass
// through unchanged. `replace`, `filter_chars` and `map_unlikely` take their
// input by value and hand it back unchanged (moved, not copied) when nothing
// needs to change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exn.h"

namespace q4::xstringext::string {

// Building and walking.

std::string of_char(char c);

// Byte i is f(i); f is called once per index in increasing order, never when
// n is 0. Throws Invalid_argument("String.create") when n is negative.
template <class F>
std::string init(std::int64_t n, F&& f) {
  if (n < 0) throw Invalid_argument("String.create");
  std::string out(static_cast<std::size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = f(i);
  return out;
}

template <class F>
std::string map(F&& f, std::string_view s) {
  std::string out(s.size(), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = f(s[i]);
  return out;
}

// The mapped string reversed: byte i is f(s[len-1-i]).
template <class F>
std::string rev_map(F&& f, std::string_view s) {
  std::string out(s.size(), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = f(s[s.size() - 1 - i]);
  return out;
}

template <class F>
void iteri(F&& f, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) f(static_cast<std::int64_t>(i), s[i]);
}

template <class F>
void rev_iter(F&& f, std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) f(s[i]);
}

template <class F, class Acc>
Acc fold_left(F&& f, Acc acc, std::string_view s) {
  for (char c : s) acc = f(std::move(acc), c);
  return acc;
}

template <class F, class Acc>
Acc fold_right(F&& f, std::string_view s, Acc acc) {
  for (std::size_t i = s.size(); i-- > 0;) acc = f(s[i], std::move(acc));
  return acc;
}

std::vector<char> explode(std::string_view s);
std::string implode(const std::vector<char>& l);

// Tests and searches.

bool startswith(std::string_view prefix, std::string_view s);
bool endswith(std::string_view suffix, std::string_view s);
// True for space, tab, line feed and carriage return only.
bool isspace(char c);
// Whether sub occurs in s; an empty sub always does.
bool has_substr(std::string_view s, std::string_view sub);
std::optional<std::int64_t> index_opt(std::string_view s, char c);
// Start positions of the non-overlapping occurrences of pattern, leftmost
// first. The pattern must not be empty (an empty one gives no positions).
std::vector<std::int64_t> find_all(std::string_view pattern, std::string_view s);

// Cutting and trimming.

// The pieces of s between occurrences of c, empty pieces kept. A limit n >= 2
// gives at most n pieces, the last holding the rest unsplit; 0 and 1 give [s];
// a negative limit (the default) cuts at every c. "" gives [""].
std::vector<std::string> split(char c, std::string_view s, std::int64_t limit = -1);
// The maximal runs of bytes for which p is false; never holds an empty string.
std::vector<std::string> split_f(const std::function<bool(char)>& p, std::string_view s);
std::string strip(const std::function<bool(char)>& p, std::string_view s);
// s without one final "\n" (a "\r" before it stays).
std::string rtrim(std::string_view s);
// Throws Invalid_argument("String.sub / Bytes.sub") unless 0 <= start <= len.
std::string sub_to_end(std::string_view s, std::int64_t start);
// The parts before and after the first c; Not_found when c does not occur.
std::string sub_before(char c, std::string_view s);
std::string sub_after(char c, std::string_view s);

// Rewriting.

// Every occurrence `find_all` finds replaced, leftmost first; s itself when
// there is none. The pattern must not be empty (an empty one changes nothing).
std::string replace(std::string_view pattern, std::string_view replacement, std::string s);
// The bytes for which p holds; s itself when p holds for all of them.
std::string filter_chars(std::string s, const std::function<bool(char)>& p);
// Each byte for which f answers a text replaced by it; s itself when f never
// answers one.
std::string map_unlikely(std::string s, const std::function<std::optional<std::string>(char)>& f);

// Replacement rules: (byte, replacement); the first rule of a byte counts.
using escape_rules = std::vector<std::pair<char, std::string>>;
// Without rules: '"' and '\\' get a backslash, \n \t \r \b their escapes and
// other bytes outside 32..126 a backslash and three decimal digits. With
// rules: bytes that have a rule are replaced, every other byte is copied.
std::string escaped(std::string_view s, const std::optional<escape_rules>& rules = std::nullopt);

}  // namespace q4::xstringext::string
