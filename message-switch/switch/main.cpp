// q4-switch --socket PATH [--state FILE] [--trace FILE]
#include <cstdio>
#include <cstring>
#include <string>

#include "base/exn.h"
#include "message-switch/switch/stand_in.h"

int main(int argc, char** argv) {
  q4::message_switch_stand_in::Options o;
  o.socket_path = "/var/run/message-switch/sock";
  // Steps over a flag and its value together, so argv[i + 1] exists in the body; a repeated flag
  // keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket") {
      o.socket_path = argv[i + 1];
    } else if (flag == "--state") {
      o.state_file = argv[i + 1];
    } else if (flag == "--trace") {
      o.trace_file = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s --socket PATH [--state FILE] [--trace FILE]\n", argv[0]);
      return 2;
    }
  }
  try {
    // Accepts connections in an endless loop, so control leaves it here only by an exception, such
    // as a state file that cannot be opened.
    q4::message_switch_stand_in::run(o);
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", argv[0], q4::current_exn_text().c_str());
    return 1;
  }
}
