// The transport of the generic client and server over the Unix-domain
// sockets of the thread-based library: connections wait while the socket is
// missing or refuses, timers run on the process's timer scheduler (started
// on first use), and the retry interval is that library's settable one.
#pragma once

#include <memory>

#include "message-switch/generic/transport.h"

namespace q4::message_switch_core::make::unix_transport {

// Connections are the thread-based library's; `disconnect` shuts the socket
// down at once and the descriptor is closed when the last holder drops it.
// `whoami` gives "<program base name>:<process id>".
std::shared_ptr<Transport> make();

}  // namespace q4::message_switch_core::make::unix_transport
