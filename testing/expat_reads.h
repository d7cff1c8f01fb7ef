// The bytes expat reads, for tests of how often a reader makes it read a
// document again. Include it in one source file of a test binary only: it
// defines XML_Parse, which the binary's readers then reach instead of expat's
// own, and which counts each call and passes it on.
#pragma once

#include <dlfcn.h>
#include <expat.h>

#include <cstdint>

namespace q4::test {
// The bytes expat has read in this thread: each call reads again what it
// holds unread (a token it could not finish), then the bytes it is given.
inline thread_local std::int64_t expat_bytes_read = 0;
}  // namespace q4::test

extern "C" enum XML_Status XML_Parse(XML_Parser parser, const char* s, int len, int is_final) {
  using Parse = enum XML_Status (*)(XML_Parser, const char*, int, int);
  static const auto expat_parse = reinterpret_cast<Parse>(::dlsym(RTLD_NEXT, "XML_Parse"));
  int offset = 0, size = 0;
  if (XML_GetInputContext(parser, &offset, &size)) q4::test::expat_bytes_read += size - offset;
  q4::test::expat_bytes_read += len;
  return expat_parse(parser, s, len, is_final);
}
