// Posts one JSON-RPC request to a queue of the message switch through the
// request/reply client and prints the reply, waiting up to 30 s for it.
//
//   q4-call SWITCH-SOCKET QUEUE JSON-REQUEST
#include <cstdio>
#include <string>

#include "base/exn.h"
#include "message-switch/unix/client/client.h"

namespace client = q4::message_switch_unix::protocol_unix::client;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SWITCH-SOCKET QUEUE JSON-REQUEST\n", argv[0]);
    return 2;
  }
  try {
    auto c = client::connect(argv[1]);
    auto reply = c ? client::rpc(**c, argv[2], 30, argv[3]) : tl::unexpected(c.error());
    if (!reply) {
      std::fprintf(stderr, "%s: %s\n", argv[0], client::pp_error(reply.error()).c_str());
      return 1;
    }
    std::printf("%s\n", reply->c_str());
    std::fflush(stdout);
    return 0;
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", argv[0], q4::current_exn_text().c_str());
    return 1;
  }
}
