/*
 * Scans before building anything, so text without replacements is moved straight back to the
 * caller.
 */
#include "rpc/src/lib/internals.h"

namespace q4::internals {

std::string encode(Translation translate, std::string s) {
  if (!needs_encoding(translate, s)) return s;
  std::string out;
  out.reserve(s.size() + 16);
  encode_into(out, translate, s);
  return out;
}

}  // namespace q4::internals
