// A small message switch of our own, for tests, benchmarks and the demo run.
//
// It speaks the commands of the protocol over HTTP/1.1 on a Unix socket:
// login, persistent and transient queues, send (answered before its message
// is handed to a waiting transfer), long-poll transfer woken by a send, ack,
// list, diagnostics, trace (always empty), destroy, shutdown.
// Positions are "<instance>:<sequence>"; a position of another instance (a
// restarted switch) starts from the oldest unacknowledged entry, so messages
// handed over but not acknowledged are handed over again. With a state file,
// persistent queues and their entries survive a restart (the file is a
// journal, one JSON line per change, each written whole by one write before
// the change is answered: a record not written whole is cut off again and the
// switch exits without answering; at start a last line cut short is cut off
// and a line that does not read is reported on stderr and skipped). Message numbers never name two
// messages across restarts, with or without the state file: they go on from
// the journal's highest or from the wall clock in microseconds, whichever is
// larger.
//
// Fault injection through the administrative path (GET /admin/...):
//   fault/<kind>/<count>/<word>[/<who>]  the next <count> commands whose first
//       path word is <word> ("any" for all), on connections whose login token
//       starts with <who> (a Login: its own token), get: "error" (500),
//       "refused" (500 with a body in chunks), "notfound" (404, no body),
//       "notloggedin" (404 with the body the switch
//       gives a command before the login), "garbage" (a garbage status line),
//       "drop" (connection closed without an answer), "cut" (a 200 head
//       announcing 400 bytes, 40 bytes of body, then the connection closed),
//       "baddata" (200 with a body that is not JSON) or "gone" (200 with no
//       message identifier, as a Send to a deleted queue); the command itself
//       is not carried out. Or "close": the command is carried out, its
//       answer says "connection: close" and the switch closes the connection
//       after it. Or "stall": the command waits for the next release, then
//       takes a fault again or, with none, is carried out as usual.
//   release  every stalled command goes on
//   socket/remove/<ms>  the socket file is removed and restored <ms> later
// A trace file, when given, gets one line per request: "<connection> <METHOD> <path>", then a
// space and the body when it is one non-empty line; written once the request
// has taken its fault, so a fault set after a request's line never hits it.
#pragma once

#include <optional>
#include <string>

namespace q4::message_switch_stand_in {

struct Options {
  std::string socket_path;
  std::optional<std::string> state_file;
  std::optional<std::string> trace_file;
};

// Binds the socket (a stale file at the path is removed) and serves until a
// Shutdown command, which ends the process with status 0. Raises Unix_error
// when the socket cannot be bound.
[[noreturn]] void run(const Options& options);

}  // namespace q4::message_switch_stand_in
