// Standard random (version 4, RFC 4122 variant) UUIDs, for object references,
// inventory keys and temporary names. Thread-safe.
#pragma once

#include <string>

namespace q4::uuidv4 {

// A new random UUID in lower-case text form, e.g.
// "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string make();

}  // namespace q4::uuidv4
