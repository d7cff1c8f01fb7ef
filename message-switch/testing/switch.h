// Message-switch test support: the stand-in switch as a child process, a
// fake switch in a thread, and a logged-in peer that speaks the protocol by
// hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "message-switch/unix/protocol_unix.h"
#include "base/setting.h"
#include "rpc/src/lib/jsonrpc.h"
#include "testing/child.h"
#include "testing/temp_directory.h"

namespace q4::test {

namespace core = message_switch_core;
namespace proto = core::protocol;
namespace pu = message_switch_unix::protocol_unix;

// Whether the stand-in switch writes its trace file, a line per request.
enum class Switch_trace { on, off };

// Whether the stand-in switch keeps its state in a file.
enum class Switch_state { file, none };

// Starts the stand-in switch on `sock` with its state, trace and output files
// in `dir` ("state.json" unless Switch_state::none, "trace.txt" unless
// Switch_trace::off, "switch.out"), and waits (up to 10 s) until the socket
// exists.
Child start_switch(const TempDirectory& dir, const std::string& sock, Switch_trace trace = Switch_trace::on,
                   Switch_state state = Switch_state::file);

// How `restart_switch` brings the stand-in switch back.
enum class Restart {
  with_state,     // its state file as the killed switch left it
  without_state,  // its state file emptied: queues and messages are gone
  cut_line,       // its state file ending in the first half of a record, as a
                  // crash inside a write leaves it
};

// How long `restart_switch` leaves the switch away, in seconds (0.1 unless
// changed): clients meet a missing socket meanwhile.
Setting<double>& switch_away();

// Kills `sw` (SIGKILL) and removes its socket, keeps the switch away for
// switch_away(), then starts it again in `dir` on `sock` with its state file
// as `how` says, as start_switch does.
void restart_switch(Child& sw, const TempDirectory& dir, const std::string& sock, Restart how,
                    Switch_trace trace = Switch_trace::on);

// Serves a fake switch on a socket made at `path`, in a thread that lives to
// the end of the process: every command is answered 200, a Send with no
// message identifier (the queue is gone), a Transfer with no messages after
// 100 ms or as soon as the client writes or hangs up, anything else with the
// body "reply-queue". Raises q4::Unix_error when the socket cannot be made.
void start_fake_switch(const std::string& path);

// A connection to the switch at `sock`, logged in as "test". Error answers
// raise Failure("switch error: <text>").
struct Client {
  explicit Client(const std::string& sock);
  std::string must(const proto::in::t& command);
  proto::message_id send_request(const std::string& queue, const std::string& payload, const std::string& reply);
  proto::out::transfer transfer(const std::string& queue, std::optional<std::string> from, double timeout);
  // GET /admin/<path...>: the stand-in switch's fault injection.
  void admin(std::vector<std::string> path);

  // Posts a request to `queue` with replies to `reply` (a queue the caller
  // made), and waits for the answer. A request sent before the server has
  // created its queue is refused, so it is sent again until it is taken.
  // "(queue never created)" or "(no reply)" after `polls` one-second polls.
  std::string call(const std::string& queue, const std::string& payload, const std::string& reply, int polls = 20);

  std::shared_ptr<pu::Connection> conn;
};

}  // namespace q4::test
