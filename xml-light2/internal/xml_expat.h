// The tree reader's expat path on its own, for tests and fuzz targets that
// compare it with parse_string. Internal to xml-light2.
#pragma once

#include <string_view>

#include "xml-light2/xml.h"

namespace q4::xml {

// parse_string reading with expat alone, never with the plain scanner.
Xml parse_string_expat(std::string_view text);

}  // namespace q4::xml
