// Base64 with the basic alphabet of RFC 4648 (A-Z a-z 0-9 + /), padded
// output and no line breaks. Decoding first drops white space and control
// bytes, so wrapped text decodes. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace q4::base64 {

std::string encode(std::string_view s);

// The bytes that `sanitize(s)` stands for. Missing padding is tolerated.
// Throws Invalid_argument("Base64.decode") when a byte outside the alphabet
// and "=" remains (the URL-safe "-" and "_" included) or the text is
// otherwise no Base64 (misplaced padding, a stray final character).
std::string decode(std::string_view s);

// A copy of s without the bytes 0-32 and 127; every other byte is kept.
std::string sanitize(std::string_view s);

}  // namespace q4::base64
