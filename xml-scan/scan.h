// A scanner of plain XML documents: the common shape peers write, read
// without a general parser and delivering the events expat would deliver.
//
// A plain document is: at most the declaration `<?xml version="1.0"?>` (the
// version in double quotes, then at most encoding="UTF-8" or "utf-8"), blanks,
// then the root element and its content. Names are ASCII
// ([A-Za-z_][A-Za-z0-9._-]*, so without prefixes), elements carry no
// attributes, and text holds tab, line feed, printable ASCII and UTF-8
// characters that XML allows, the five predefined entity references and
// character references to characters XML allows. Everything in it is
// checked as expat checks it. Any other markup (attributes, comments, CDATA
// sections, processing instructions, document types, other declarations, a
// byte order mark), a carriage return in text, a malformed or truncated
// document all make the scan `Unsure`: the caller then reads the document with
// expat from its first byte, which gives the same events for a plain document
// and reports the error of a malformed one. The scanner itself never reports
// an error.
//
// No state is shared; any thread may scan.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <vector>

namespace q4::xml_scan {

// The local part of a NUL-terminated element or attribute name (as expat
// delivers names): the text after its last ':', found in one pass. It is
// empty for a name ending in ':', which the callers refuse.
inline std::string_view local_name(const char* name) {
  const char* start = name;
  const char* p = name;
  for (; *p; ++p)
    if (*p == ':') start = p + 1;
  return {start, static_cast<std::size_t>(p - start)};
}

// What receives the events, in document order. Names and text delivered
// with `lasting` point into the document and live as long as it does; other
// text is valid during the call only. `start` and `end` give false to stop
// the scan; `end` is the end of the innermost open element (its name
// matched). Character data comes only inside the root, in pieces (split at
// references) that the receiver joins as it likes.
template <class E>
concept Events = requires(E& e, std::string_view s, bool lasting) {
  { e.start(s) } -> std::convertible_to<bool>;
  { e.end() } -> std::convertible_to<bool>;
  e.data(s, lasting);
};

enum class Outcome {
  Done,     // the root element ended; bytes after it were never examined
  Stopped,  // a receiver gave false
  Unsure,   // not a plain document: the events so far are void, read it with expat
};

// ---- the pieces the scan is made of; `p` is at the first byte to read and
// ---- `end` is the end of the document.
namespace detail {

enum Byte : unsigned char {
  kOther = 0,  // ends a run of text: markup, references, bytes it must check
  kText,       // ASCII copied as it stands in text
  kName,       // also may stand in a name ([A-Za-z0-9._-])
  kNameStart,  // also may start a name ([A-Za-z_])
};
struct Classes {
  Byte of[256] = {};
  constexpr Classes() {
    of[static_cast<unsigned char>('\t')] = kText;
    of[static_cast<unsigned char>('\n')] = kText;
    for (int c = 0x20; c < 0x7f; ++c) of[c] = kText;
    of[static_cast<unsigned char>('<')] = kOther;
    of[static_cast<unsigned char>('&')] = kOther;
    of[static_cast<unsigned char>(']')] = kOther;
    for (int c = '0'; c <= '9'; ++c) of[c] = kName;
    of[static_cast<unsigned char>('.')] = kName;
    of[static_cast<unsigned char>('-')] = kName;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kNameStart;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kNameStart;
    of[static_cast<unsigned char>('_')] = kNameStart;
  }
};
inline constexpr Classes kClasses;
inline Byte class_of(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the UTF-8 sequence of one character of XML at `p` (2 to 4
// bytes), or 0 when it is malformed, truncated, overlong, a surrogate,
// U+FFFE, U+FFFF or beyond U+10FFFF.
std::size_t utf8_char(const char* p, const char* end);

// The text of the reference at `p` (just after its '&') written at `out`
// (room for 4 bytes), and `p` moved past its ';'. Gives the length, or 0
// for a reference the scanner leaves to expat (`p` unmoved).
std::size_t reference(const char*& p, const char* end, char* out);

// A name at `p`, and `p` past it; empty when none starts there.
inline std::string_view name_at(const char*& p, const char* end) {
  const char* start = p;
  if (p == end || class_of(*p) != kNameStart) return {};
  while (p < end && class_of(*p) >= kName) ++p;
  return {start, static_cast<std::size_t>(p - start)};
}

// Moves `p` past the plain declaration, if one is there. False for any
// other declaration or processing instruction at the start.
bool skip_declaration(const char*& p, const char* end);

}  // namespace detail

// Scans `doc` from its first byte, delivering its events to `events`, until
// the root element ends, a receiver stops the scan or the document turns out
// not to be plain. Lets the receivers' exceptions through.
template <Events E>
Outcome scan(std::string_view doc, E& events) {
  using namespace detail;
  const char* p = doc.data();
  const char* const end = p + doc.size();
  if (!skip_declaration(p, end)) return Outcome::Unsure;
  while (p < end && is_space(*p)) ++p;
  // The names of the open elements, the innermost last.
  std::vector<std::string_view> open;
  open.reserve(32);
  for (;;) {
    // Markup: p is at '<'.
    if (p == end || *p != '<' || ++p == end) return Outcome::Unsure;
    if (*p == '/') {
      ++p;
      const std::string_view name = name_at(p, end);
      while (p < end && is_space(*p)) ++p;
      if (p == end || *p != '>' || open.empty() || name != open.back()) return Outcome::Unsure;
      ++p;
      open.pop_back();
      if (!events.end()) return Outcome::Stopped;
    } else {
      const std::string_view name = name_at(p, end);
      if (name.empty()) return Outcome::Unsure;
      while (p < end && is_space(*p)) ++p;
      if (p == end) return Outcome::Unsure;
      const bool empty = *p == '/';
      if (empty && (++p == end || *p != '>')) return Outcome::Unsure;
      if (*p != '>') return Outcome::Unsure;
      ++p;
      if (!events.start(name)) return Outcome::Stopped;
      if (empty) {
        if (!events.end()) return Outcome::Stopped;
      } else {
        open.push_back(name);
      }
    }
    if (open.empty()) return Outcome::Done;
    // Text up to the next markup, delivered in pieces at references.
    const char* run = p;
    for (;;) {
      while (p < end && class_of(*p) != kOther) ++p;
      if (p == end) return Outcome::Unsure;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '<') break;
      if (c >= 0x80) {
        const std::size_t n = utf8_char(p, end);
        if (n == 0) return Outcome::Unsure;
        p += n;
      } else if (c == ']') {
        if (end - p >= 3 && p[1] == ']' && p[2] == '>') return Outcome::Unsure;
        ++p;
      } else if (c == '&') {
        if (p > run) events.data(std::string_view(run, static_cast<std::size_t>(p - run)), true);
        char buf[4];
        ++p;
        const std::size_t n = reference(p, end, buf);
        if (n == 0) return Outcome::Unsure;
        events.data(std::string_view(buf, n), false);
        run = p;
      } else {
        return Outcome::Unsure;
      }
    }
    if (p > run) events.data(std::string_view(run, static_cast<std::size_t>(p - run)), true);
  }
}

}  // namespace q4::xml_scan
