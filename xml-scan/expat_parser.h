// The expat parsers of both XML readers (rpc's and xml-light2's) are made
// here, so that each reads an unfinished token again at every call.
//
// Expat 2.6 and later defer reading an unfinished token again until the
// bytes given since the last try are many compared with it. The readers give
// expat their input in pieces (base/pieces.h), which already bound how often
// a token is read again, and a stream reader gives the last bytes of a
// document as they arrive: a deferral there would leave the document's end
// unseen and the reader asking its source for more. The deferral is turned
// off wherever the loaded library has it, whatever headers the program was
// built against.
#pragma once

struct XML_ParserStruct;  // expat's XML_Parser points to it

namespace q4::xml_scan {

// A new parser (XML_ParserCreate(nullptr): encoding from the document, no
// namespace processing) that never defers reading an unfinished token again.
// Throws std::bad_alloc; the caller frees it with XML_ParserFree.
XML_ParserStruct* new_expat_parser();

}  // namespace q4::xml_scan
