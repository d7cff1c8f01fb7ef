/*
 * Wraps Abseil's Base64 routines, cleaning the text before decoding and turning a refusal into an
 * exception.
 */
#include "stdext/lib/sarn-stdext-base64/base64.h"

#include <absl/strings/escaping.h>

#include "base/exn.h"

namespace q4::base64 {

namespace {

absl::string_view view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

std::string encode(std::string_view s) { return absl::Base64Escape(view(s)); }

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Read as unsigned, bytes from 128 up pass the test and are kept; as negative chars they would
  // be dropped.
  for (unsigned char c : s)
    if (c > 32 && c != 127) out += static_cast<char>(c);
  return out;
}

std::string decode(std::string_view s) {
  std::string out;
  // The sanitized temporary lives until the call ends, so the view into it stays valid.
  if (!absl::Base64Unescape(view(sanitize(s)), &out)) throw Invalid_argument("Base64.decode");
  return out;
}

}  // namespace q4::base64
