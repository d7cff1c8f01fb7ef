/*
 * Describes the message types to the derive library once, as records and variants, and builds the
 * converters in both directions from those descriptions. Encoding and decoding therefore share one
 * set of wire names. Descriptions nest: a Finished message holds a process_result, which in turn
 * holds an exit code or a signal number.
 */
#include "forkexec/lib/fe.h"

#include "rpc/generators/derive_rpc.h"

namespace q4::fe {

using derive::tag_t;

// The tag parameter carries no data; its type selects the overload. The return type is deduced, so
// a description must be defined above the code that uses it.
inline auto derive_decl(tag_t<syslog_stdout_t>) {
  using namespace derive;
  // The quoted names are what goes on the wire. A C++ member can be renamed freely, but changing a
  // string breaks peers that use the old one.
  return record<syslog_stdout_t>("syslog_stdout_t", field("enabled", &syslog_stdout_t::enabled),
                                 field("key", &syslog_stdout_t::key));
}
inline auto derive_decl(tag_t<setup_cmd>) {
  using namespace derive;
  return record<setup_cmd>("setup_cmd", field("cmdargs", &setup_cmd::cmdargs), field("env", &setup_cmd::env),
                           field("id_to_fd_map", &setup_cmd::id_to_fd_map),
                           field("syslog_stdout", &setup_cmd::syslog_stdout),
                           field("redirect_stderr_to_stdout", &setup_cmd::redirect_stderr_to_stdout));
}
inline auto derive_decl(tag_t<setup_response>) {
  using namespace derive;
  return record<setup_response>("setup_response", field("fd_sock_path", &setup_response::fd_sock_path));
}
inline auto derive_decl(tag_t<process_result>) {
  using namespace derive;
  return variant<process_result>("process_result", ctor("WEXITED", &Wexited::code),
                                 ctor("WSIGNALED", &Wsignaled::signal), ctor("WSTOPPED", &Wstopped::signal));
}
inline auto derive_decl(tag_t<ferpc>) {
  using namespace derive;
  // The first four cases have no payload, and their entries name no C++ type, so the list has to
  // keep the order of the alternatives in ferpc. Add a new message at the same position in both.
  return variant<ferpc>("ferpc", ctor("Cancel"), ctor("Exec"), ctor("Log_reopen"), ctor("Dontwaitpid"),
                        ctor("Setup", &Setup::cmd), ctor("Setup_response", &Setup_response::response),
                        ctor("Execed", &Execed::pid), ctor("Finished", &Finished::result));
}

rpc::Value rpc_of_syslog_stdout_t(const syslog_stdout_t& x) { return derive::to_rpc(x); }
syslog_stdout_t syslog_stdout_t_of_rpc(const rpc::Value& v) { return derive::of_rpc<syslog_stdout_t>(v); }
rpc::Value rpc_of_setup_cmd(const setup_cmd& x) { return derive::to_rpc(x); }
setup_cmd setup_cmd_of_rpc(const rpc::Value& v) { return derive::of_rpc<setup_cmd>(v); }
rpc::Value rpc_of_setup_response(const setup_response& x) { return derive::to_rpc(x); }
setup_response setup_response_of_rpc(const rpc::Value& v) { return derive::of_rpc<setup_response>(v); }
rpc::Value rpc_of_process_result(const process_result& x) { return derive::to_rpc(x); }
process_result process_result_of_rpc(const rpc::Value& v) { return derive::of_rpc<process_result>(v); }
rpc::Value rpc_of_ferpc(const ferpc& x) { return derive::to_rpc(x); }
ferpc ferpc_of_rpc(const rpc::Value& v) { return derive::of_rpc<ferpc>(v); }

}  // namespace q4::fe
