// Running the stand-in fork/exec helper daemon as a child process, for tests
// and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::forker_stand_in {

// The daemon program started with --socket socket_path, a control
// connection and any further arguments (e.g. {"--max-threads", "1"}): the constructor returns once the socket listens (a daemon that
// does not report ready within ten seconds is killed and q4::Failure
// raised), and the daemon ends by itself should this process die. The
// destructor kills the daemon (SIGKILL) and waits for it; children it started
// and nobody waits for are its own affair.
class Process {
 public:
  Process(const std::string& program, const std::string& socket_path, const std::vector<std::string>& arguments = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::string& socket_path() const noexcept { return socket_path_; }

 private:
  pid_t pid_ = -1;
  std::string socket_path_;
  unixext::Fd control_;
};

}  // namespace q4::forker_stand_in
