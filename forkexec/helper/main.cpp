// q4-forker --socket PATH [--control-fd N]
#include <cstdio>
#include <string>

#include "base/exn.h"
#include "base/numbers.h"
#include "forkexec/helper/stand_in.h"

int main(int argc, char** argv) {
  q4::forker_stand_in::Options o;
  o.socket_path = "/var/sarn/forker/main";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket") {
      o.socket_path = argv[i + 1];
    } else if (flag == "--control-fd" && q4::parse_int(argv[i + 1])) {
      o.control_fd = static_cast<int>(*q4::parse_int(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s --socket PATH [--control-fd N]\n", argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s --socket PATH [--control-fd N]\n", argv[0]);
    return 2;
  }
  try {
    q4::forker_stand_in::run(o);
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", argv[0], q4::current_exn_text().c_str());
    return 1;
  }
}
