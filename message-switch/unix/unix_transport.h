// The transport of the client core and the queue server over Unix-domain
// sockets: connections wait while the socket is missing or refuses, timers
// run on the process's timer scheduler (started on first use) under the name
// "rpc", and the retry interval is the Unix connections' settable one.
#pragma once

#include <memory>

#include "message-switch/generic/transport.h"

namespace q4::message_switch_core::make::unix_transport {

// Links are the Unix connections; `disconnect` shuts the socket down at once
// and the descriptor is closed when the last holder drops the link.
// `whoami` gives "<program base name>:<process id>".
std::shared_ptr<Transport> make();

}  // namespace q4::message_switch_core::make::unix_transport
