// A stand-in for the host's fork/exec helper daemon, speaking the protocol of
// forkexec/lib/fe.h over a Unix-domain socket.
//
// Each connection is one conversation, served by a thread of its own: Setup
// is answered with a socket made for this conversation (beside the main
// socket, mode 0600, removed once connected), which must be reached by the
// same process and user as the main connection and must bring exactly the
// descriptors named in the setup; Exec starts the command with the numbered
// descriptors as its streams 0 to 2 (absent streams on /dev/null), the other
// descriptors open under their numbers, each argument equal to a descriptor's
// name replaced by that number, exactly the given environment and default
// signal handling; Execed answers with the child's id, and Finished follows
// when the child ends unless the client sent Dontwaitpid or went away. A
// conversation that goes wrong ends quietly; every child is waited for. With
// syslog_stdout enabled, the child's output lines go to syslog under the key
// (default: the program's base name), relayed by a thread of its own started
// before the child; the relay runs until every process holding the child's
// output has closed it, which may be long after the conversation.
//
// A conversation that cannot be served (max_threads conversations in
// progress, a relayed one when max_threads relays run, or the system gives
// no thread) is refused: the daemon sends Cancel in place of its next answer
// (at once on connecting, or in answer to Setup or Exec) and closes it, no
// child started; the daemon serves on. A connection refused at once is held
// open until its client's first message has arrived whole (read and dropped;
// given up at once when its header cannot begin a frame) or the client hangs
// up, at most setup_timeout seconds, so that the client reads the refusal
// rather than a broken connection, whatever the size of its message; while 64
// such are held, no further connection is taken. A
// conversation holds its place until it has no more to send: until Finished
// is written (the place given back just before), or, when the client
// released the child or went away, until the child has ended.
#pragma once

#include <string>

namespace q4::forker_stand_in {

struct Options {
  std::string socket_path;
  // When >= 0: "ready\n" is written there once the socket listens, and the
  // daemon ends (removing its socket) when that descriptor reaches end of
  // input, i.e. when whoever started it closed its end or died.
  int control_fd = -1;
  // Seconds a conversation may take from its connection to its Exec; one
  // that is not that far by then is closed.
  double setup_timeout = 60.0;
  // Most conversations in progress at once, and apart from them most syslog
  // relays running at once; 0: as many as the system gives.
  int max_threads = 0;
};

// Serves until the process is killed. Failing to set up the socket raises
// q4::Unix_error.
[[noreturn]] void run(const Options& options);

}  // namespace q4::forker_stand_in
