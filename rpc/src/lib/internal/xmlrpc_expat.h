// The expat parser of the XML-RPC readers. Both readers (the signal input
// and the direct one) make theirs here, so that they see the same events.
#pragma once

#include <expat.h>

#include <cstddef>
#include <string_view>

#include "xml-scan/expat_parser.h"

namespace q4::xmlrpc::expat {

struct Handlers {
  XML_StartElementHandler start;
  XML_EndElementHandler end;
  XML_CharacterDataHandler data;
  XML_StartDoctypeDeclHandler doctype;
  XML_EntityDeclHandler entity;
  XML_SkippedEntityHandler skipped;
};

// A parser with the default settings (encoding from the document, no
// namespace processing, parameter entities never parsed, no reparse deferral:
// xml-scan/expat_parser.h) calling `h` with `user`. Throws std::bad_alloc;
// the caller frees it with XML_ParserFree.
inline XML_Parser create(void* user, const Handlers& h) {
  XML_Parser p = xml_scan::new_expat_parser();
  XML_SetUserData(p, user);
  XML_SetElementHandler(p, h.start, h.end);
  XML_SetCharacterDataHandler(p, h.data);
  XML_SetStartDoctypeDeclHandler(p, h.doctype);
  XML_SetEntityDeclHandler(p, h.entity);
  XML_SetSkippedEntityHandler(p, h.skipped);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  return p;
}

}  // namespace q4::xmlrpc::expat
