/*
 * Has libuuid generate the random bytes and print them in lower case.
 */
#include "uuid/lib/uuidv4.h"

#include <uuid/uuid.h>

namespace q4::uuidv4 {

std::string make() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace q4::uuidv4
