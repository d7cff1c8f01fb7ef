// q4-forker --socket PATH [--control-fd N] [--setup-timeout SECONDS] [--max-threads N]
#include <cstdio>
#include <string>

#include "base/exn.h"
#include "base/numbers.h"
#include "forkexec/helper/stand_in.h"

// Turns the command line into Options by walking it two arguments at a time, flag then value, and
// hands them to the daemon. An unknown flag or a value outside its range ends in the usage text
// and exit code 2. The daemon's run does not return, so the end of main is reached only through an
// exception, with exit code 1.
int main(int argc, char** argv) {
  const char* usage = "--socket PATH [--control-fd N] [--setup-timeout SECONDS] [--max-threads N]";
  q4::forker_stand_in::Options o;
  o.socket_path = "/var/sarn/forker/main";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket") {
      o.socket_path = argv[i + 1];
    } else if (flag == "--control-fd" && q4::parse_int(argv[i + 1])) {
      o.control_fd = static_cast<int>(*q4::parse_int(argv[i + 1]));
    } else if (const auto t = q4::parse_float(argv[i + 1]); flag == "--setup-timeout" && t && *t >= 0) {
      o.setup_timeout = *t;
    } else if (const auto n = q4::parse_int(argv[i + 1]); flag == "--max-threads" && n && *n >= 0 && *n <= 1 << 20) {
      o.max_threads = static_cast<int>(*n);
    } else {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
      return 2;
    }
  }
  // An even argc means a flag without a value, which the loop above leaves unread: with argc 4 it
  // handles arguments 1 and 2 and stops before 3.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  try {
    q4::forker_stand_in::run(o);
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", argv[0], q4::current_exn_text().c_str());
    return 1;
  }
}
