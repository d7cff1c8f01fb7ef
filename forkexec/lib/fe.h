// The messages of a conversation with the fork/exec helper daemon, with their
// converters to and from the shared value form (JSON on the wire).
//
// Encoders never fail. Decoders raise q4::Failure with "Expecting Rpc.Dict,
// but found '%s'", "Expecting Rpc.Enum, but found '%s'", "Undefined field:
// Expecting '%s'" or "Unhandled pattern when unmarshalling variant type: found
// '%s'", or the failure of a scalar converter. Member names and case names
// match whatever their letter case; unknown members are skipped and the later
// of two equal members wins. Nothing here holds state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/src/lib/rpc.h"

namespace q4::fe {

// Whether the child's descriptor 1 goes to syslog, and under which tag
// (absent: the daemon's default).
struct syslog_stdout_t {
  bool enabled = false;
  std::optional<std::string> key;
  bool operator==(const syslog_stdout_t&) const = default;
};

// What to run. Every descriptor the client passes is named in id_to_fd_map;
// a number (0, 1 or 2) makes it that stream of the child, a name without one
// is handed to the child and replaces an argument equal to the name by its
// descriptor number.
struct setup_cmd {
  std::vector<std::string> cmdargs;  // program path, then its arguments
  std::vector<std::string> env;      // "NAME=value" entries: the whole environment
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> id_to_fd_map;
  syslog_stdout_t syslog_stdout;
  bool redirect_stderr_to_stdout = false;
  bool operator==(const setup_cmd&) const = default;
};

// Where the client passes its descriptors: a socket made for one conversation.
struct setup_response {
  std::string fd_sock_path;
  bool operator==(const setup_response&) const = default;
};

// How a child ended, on the wire as the cases "WEXITED", "WSIGNALED" and
// "WSTOPPED" (the C++ names differ from the platform macros of those names).
struct Wexited {
  std::int64_t code = 0;
  bool operator==(const Wexited&) const = default;
};
struct Wsignaled {
  std::int64_t signal = 0;
  bool operator==(const Wsignaled&) const = default;
};
struct Wstopped {
  std::int64_t signal = 0;
  bool operator==(const Wstopped&) const = default;
};
using process_result = std::variant<Wexited, Wsignaled, Wstopped>;

// The messages, in their order of declaration. Cancel and Log_reopen are
// never sent by the client.
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Exec {
  bool operator==(const Exec&) const = default;
};
struct Log_reopen {
  bool operator==(const Log_reopen&) const = default;
};
struct Dontwaitpid {
  bool operator==(const Dontwaitpid&) const = default;
};
struct Setup {
  setup_cmd cmd;
  bool operator==(const Setup&) const = default;
};
struct Setup_response {
  setup_response response;
  bool operator==(const Setup_response&) const = default;
};
struct Execed {
  std::int64_t pid = 0;
  bool operator==(const Execed&) const = default;
};
struct Finished {
  process_result result;
  bool operator==(const Finished&) const = default;
};
using ferpc = std::variant<Cancel, Exec, Log_reopen, Dontwaitpid, Setup, Setup_response, Execed, Finished>;

rpc::Value rpc_of_syslog_stdout_t(const syslog_stdout_t& x);
syslog_stdout_t syslog_stdout_t_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_setup_cmd(const setup_cmd& x);
setup_cmd setup_cmd_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_setup_response(const setup_response& x);
setup_response setup_response_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_process_result(const process_result& x);
process_result process_result_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_ferpc(const ferpc& x);
ferpc ferpc_of_rpc(const rpc::Value& v);

}  // namespace q4::fe
