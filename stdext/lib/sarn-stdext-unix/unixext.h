// Unixext: the whole system-call helper module in one include.
#pragma once

#include "fd-send-recv/lib/fd_send_recv.h"
#include "stdext/lib/sarn-stdext-unix/direct_io.h"
#include "stdext/lib/sarn-stdext-unix/fdset.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stdext/lib/sarn-stdext-unix/process.h"
#include "stdext/lib/sarn-stdext-unix/relay.h"

namespace q4::unixext {

// Descriptor passing, offered here under the same names.
using fd_send_recv::recv_fd;
using fd_send_recv::send_fd;
using fd_send_recv::send_fd_substring;

}  // namespace q4::unixext
