// Figures of a process from /proc/<pid>/status, for the benchmarks.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

#include "base/numbers.h"

namespace q4::bench {

// The number after `key` ("VmRSS:", "VmHWM:", "Threads:") in the status of
// `pid` (kB for the memory figures); -1 when there is none.
inline long status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return static_cast<long>(q4::parse_int(rest.substr(0, rest.find(' '))).value_or(-1));
  }
  return -1;
}

}  // namespace q4::bench
