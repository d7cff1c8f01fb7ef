/*
 * Implements the helpers that are not templates. The searching and cutting functions read through
 * a string_view and return copies that own their bytes, so results do not depend on the input's
 * lifetime. The rewriting functions take the string by value and look for a first change before
 * building a second one; `replace` gets its positions from `find_all`. No state is kept between
 * calls.
 */
#include "stdext/lib/sarn-stdext-std/xstringext.h"

#include "base/strings.h"

namespace q4::xstringext::string {

std::string of_char(char c) { return std::string(1, c); }

std::vector<char> explode(std::string_view s) { return {s.begin(), s.end()}; }

std::string implode(const std::vector<char>& l) { return {l.begin(), l.end()}; }

bool startswith(std::string_view prefix, std::string_view s) { return s.starts_with(prefix); }

bool endswith(std::string_view suffix, std::string_view s) { return s.ends_with(suffix); }

bool isspace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool has_substr(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

std::optional<std::int64_t> index_opt(std::string_view s, char c) {
  auto i = s.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return static_cast<std::int64_t>(i);
}

std::vector<std::int64_t> find_all(std::string_view pattern, std::string_view s) {
  std::vector<std::int64_t> out;
  // An empty pattern matches everywhere and would advance the search by zero, so the loop below
  // would never end.
  if (pattern.empty()) return out;
  for (auto i = s.find(pattern); i != std::string_view::npos; i = s.find(pattern, i + pattern.size()))
    out.push_back(static_cast<std::int64_t>(i));
  return out;
}

std::vector<std::string> split(char c, std::string_view s, std::int64_t limit) {
  std::vector<std::string> out;
  for (;;) {
    auto i = s.find(c);
    // A positive limit is the number of pieces still allowed. With "a,b,c" and 2, the first round
    // cuts off "a" and leaves 1; the second gets 0 and stores "b,c" whole. Limits below -1 only
    // move further from 0, so they never stop the cutting.
    std::int64_t next = (limit == -1 || limit == 0) ? limit : limit - 1;
    if (i == std::string_view::npos || next == 0) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, i));
    // After a final separator this leaves an empty view, which the next round stores as the empty
    // last piece.
    s.remove_prefix(i + 1);
    limit = next;
  }
}

std::vector<std::string> split_f(const std::function<bool(char)>& p, std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && p(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !p(s[i])) ++i;
    // When s ends in separators, or holds nothing else, the run found here is empty and is not a
    // piece.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string strip(const std::function<bool(char)>& p, std::string_view s) {
  while (!s.empty() && p(s.front())) s.remove_prefix(1);
  while (!s.empty() && p(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string rtrim(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string sub_to_end(std::string_view s, std::int64_t start) {
  // Checked first because `substr` would raise std::out_of_range instead. A start equal to the
  // size passes and gives "".
  if (start < 0 || static_cast<std::uint64_t>(start) > s.size())
    throw Invalid_argument("String.sub / Bytes.sub");
  return std::string(s.substr(static_cast<std::size_t>(start)));
}

std::string sub_before(char c, std::string_view s) {
  auto i = s.find(c);
  if (i == std::string_view::npos) throw Not_found();
  return std::string(s.substr(0, i));
}

std::string sub_after(char c, std::string_view s) {
  auto i = s.find(c);
  if (i == std::string_view::npos) throw Not_found();
  return std::string(s.substr(i + 1));
}

std::string replace(std::string_view pattern, std::string_view replacement, std::string s) {
  auto positions = find_all(pattern, s);
  if (positions.empty()) return s;
  std::string out;
  // Adding before subtracting keeps the unsigned sum from dropping below zero, since the matches
  // do not overlap and fit within s. Replacing "ab" by "x" in "abcab" gives 5 + 2 - 4 = 3 bytes.
  out.reserve(s.size() + positions.size() * replacement.size() - positions.size() * pattern.size());
  std::size_t from = 0;
  for (auto p : positions) {
    auto at = static_cast<std::size_t>(p);
    out.append(s, from, at - from);
    out.append(replacement);
    from = at + pattern.size();
  }
  // When the last match ends the string, `from` equals its size and this adds nothing.
  out.append(s, from, std::string::npos);
  return out;
}

std::string filter_chars(std::string s, const std::function<bool(char)>& p) {
  std::size_t i = 0;
  while (i < s.size() && p(s[i])) ++i;
  if (i == s.size()) return s;
  std::string out(s, 0, i);
  // Steps over the byte that p has just rejected, so p is asked once per byte. For "a1b2c3" with
  // letters kept, the prefix is "a" and the scan goes on at 'b'.
  for (++i; i < s.size(); ++i)
    if (p(s[i])) out += s[i];
  return out;
}

std::string map_unlikely(std::string s, const std::function<std::optional<std::string>(char)>& f) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto r = f(s[i]);
    if (r) {
      if (!changed) {
        // The first replacement brings over the untouched bytes before it; until then nothing is
        // copied.
        out.assign(s, 0, i);
        changed = true;
      }
      out += *r;
    } else if (changed) {
      out += s[i];
    }
  }
  // Tests the flag and not whether `out` is empty, because replacing every byte by an empty text
  // is a change too.
  if (!changed) return s;
  return out;
}

std::string escaped(std::string_view s, const std::optional<escape_rules>& rules) {
  if (!rules) return q4::escaped(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const std::string* rep = nullptr;
    for (const auto& [byte, text] : *rules) {
      if (byte == c) {
        rep = &text;
        break;
      }
    }
    if (rep)
      out += *rep;
    else
      out += c;
  }
  return out;
}

}  // namespace q4::xstringext::string
