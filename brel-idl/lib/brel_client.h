// Brel_client: how services are reached. Only its settings live here so far;
// the servers read them and the command line writes them.
#pragma once

#include <string>

#include "base/setting.h"

namespace q4::brel_client {

// True: services are served and reached through the message switch.
Setting<bool>& use_switch();
// Path of the message switch's Unix-domain socket.
Setting<std::string>& switch_path();

}  // namespace q4::brel_client
