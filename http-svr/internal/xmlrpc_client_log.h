// The loggers of Xmlrpc_client, shared by its source files.
#pragma once

#include <string>

#include "brel-idl/lib/debug.h"

namespace q4::xmlrpc_client::detail {

// Made on first use and never destroyed.
const debug::Logger& client_log();   // "xmlrpc_client"
const debug::Logger& mscgen_log();   // "mscgen"
const debug::Logger& stunnel_log();  // "stunnel"

// "true" or "false".
inline const char* bool_text(bool b) { return b ? "true" : "false"; }
// The number with two decimals, whatever the locale.
std::string fixed2(double d);

}  // namespace q4::xmlrpc_client::detail
