#include "xml-scan/expat_parser.h"

#include <dlfcn.h>
#include <expat.h>

#include <new>

namespace q4::xml_scan {

namespace {

#if XML_MAJOR_VERSION * 10000 + XML_MINOR_VERSION * 100 + XML_MICRO_VERSION >= 20600
void no_deferral(XML_Parser p) { XML_SetReparseDeferralEnabled(p, XML_FALSE); }
#else
// Built against headers older than the deferral: a newer library loaded at
// run time has it all the same, and is asked for it by name.
using Set_deferral = XML_Bool (*)(XML_Parser, XML_Bool);

Set_deferral set_deferral() {
  const XML_Expat_Version v = XML_ExpatVersionInfo();
  if (v.major * 10000 + v.minor * 100 + v.micro < 20600) return nullptr;
  return reinterpret_cast<Set_deferral>(::dlsym(RTLD_DEFAULT, "XML_SetReparseDeferralEnabled"));
}

void no_deferral(XML_Parser p) {
  static const Set_deferral set = set_deferral();
  if (set) set(p, XML_FALSE);
}
#endif

}  // namespace

XML_ParserStruct* new_expat_parser() {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) throw std::bad_alloc();
  no_deferral(p);
  return p;
}

}  // namespace q4::xml_scan
