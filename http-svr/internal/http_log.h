// The logger named "http", shared by Http and Http_client.
#pragma once

#include "brel-idl/lib/debug.h"

namespace q4::http {

// Made on first use and never destroyed.
const debug::Logger& logger();

}  // namespace q4::http
