/*
 * Byte-level decoding for the points where the scanner's class table is not enough: multi-byte
 * characters, references after an '&' and the declaration at the head of a document. The functions
 * that scan calls read between p and end and refuse with 0 or false, which scan turns into Unsure.
 * On refusal, reference leaves p where it was, while skip_declaration may leave it part way
 * through the declaration.
 */
#include "xml-scan/scan.h"

#include <cstdint>
#include <cstring>

namespace q4::xml_scan::detail {
namespace {

// Writes code point `cp` of a character reference as UTF-8 at `out`; gives
// the length, or 0 when `cp` is not a character of XML.
std::size_t utf8_of_reference(std::uint32_t cp, char* out) {
  const bool ok = cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
                  (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
  if (!ok) return 0;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    // U+00E9, for example: 0xe9 >> 6 is 3, giving c3, and the low six bits 0x29 give a9.
    out[0] = static_cast<char>(0xc0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (cp & 0x3f));
  return 4;
}

}  // namespace

// Needs p < end, since the first byte is read unchecked. The cont tests come first so that b(1) to
// b(3) stay inside the document.
std::size_t utf8_char(const char* p, const char* end) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](std::size_t i) { return p + i < end && (b(i) & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    // e0 80 af would spell '/' in three bytes; a second byte from a0 up means a value of at least
    // 0x800.
    if (c == 0xe0 && b(1) < 0xa0) return 0;
    if (c == 0xed && b(1) >= 0xa0) return 0;
    if (c == 0xef && b(1) == 0xbf && b(2) >= 0xbe) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::size_t reference(const char*& p, const char* end, char* out) {
  // A bounded search, so an '&' without ';' costs 12 bytes at most. The longest name accepted,
  // "#x" and seven digits, has 9.
  const char* q = p;
  while (q < end && q - p < 12 && *q != ';') ++q;
  if (q == end || *q != ';') return 0;
  const std::string_view name(p, static_cast<std::size_t>(q - p));
  std::size_t n = 1;
  if (name == "lt") out[0] = '<';
  else if (name == "gt") out[0] = '>';
  else if (name == "amp") out[0] = '&';
  else if (name == "quot") out[0] = '"';
  else if (name == "apos") out[0] = '\'';
  else if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Seven hex digits reach at most 0xfffffff, so cp cannot wrap before its range is checked.
    if (digits.empty() || digits.size() > 7) return 0;
    std::uint32_t cp = 0;
    for (char c : digits) {
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (hex && c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return 0;
      cp = cp * (hex ? 16 : 10) + d;
    }
    n = utf8_of_reference(cp, out);
  } else {
    return 0;
  }
  if (n) p = q + 1;
  return n;
}

bool skip_declaration(const char*& p, const char* end) {
  auto take = [&](std::string_view lit) {
    if (static_cast<std::size_t>(end - p) < lit.size() || std::memcmp(p, lit.data(), lit.size()) != 0) return false;
    p += lit.size();
    return true;
  };
  if (!take("<?xml")) return static_cast<std::size_t>(end - p) < 2 || p[0] != '<' || p[1] != '?';
  if (!take(" version=\"1.0\"")) return false;
  // The encoding is optional, so the second result is dropped; another encoding fails at "?>".
  if (!take(" encoding=\"UTF-8\"")) take(" encoding=\"utf-8\"");
  return take("?>");
}

}  // namespace q4::xml_scan::detail
