/*
 * Builds each result as a new string, working on single bytes without regard to locale; only
 * excerpt looks at UTF-8 structure.
 */
#include "base/strings.h"

namespace q4 {

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes from 0x80 up positive, which the range test and the digit
  // arithmetic need: 0xff is 255 and gives "\255".
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += static_cast<char>('0' + c / 100);
          out += static_cast<char>('0' + c / 10 % 10);
          out += static_cast<char>('0' + c % 10);
        }
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += escaped(s);
  out += '"';
  return out;
}

std::string excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return std::string(s);
  // `s[cut]` is the first byte left out. At most three steps back suffice for a four-byte
  // sequence, and they bound the loss on malformed text.
  std::size_t cut = kExcerptBytes;
  // Back to the first byte of the sequence the cut falls in.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

std::string lowercase_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace q4
