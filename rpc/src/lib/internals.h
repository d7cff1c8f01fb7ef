// Byte-wise text translation shared by the writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q4::internals {

// A byte's replacement text (possibly empty), or nullopt when the byte is kept.
using Translation = std::optional<std::string_view> (*)(unsigned char);

// Appends `s` to `out` with every byte that has a replacement replaced; runs
// of kept bytes are copied in one piece.
template <class Translate>
void encode_into(std::string& out, Translate&& translate, std::string_view s) {
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    if (auto r = translate(static_cast<unsigned char>(*p))) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(*r);
      run = p + 1;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// True when some byte of `s` has a replacement.
template <class Translate>
bool needs_encoding(Translate&& translate, std::string_view s) {
  for (char c : s)
    if (translate(static_cast<unsigned char>(c))) return true;
  return false;
}

// `s` with every byte that has a replacement replaced; `s` itself, neither
// copied nor changed, when no byte has one.
std::string encode(Translation translate, std::string s);

}  // namespace q4::internals
