// The fork/exec helper's message decoders on arbitrary RPC values (read as
// JSON, as the helper's frames carry them): each decodes or raises the
// project's exceptions, and what decodes encodes and decodes back to the
// same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/exn.h"
#include "forkexec/lib/fe.h"
#include "fuzz/round_trip.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"

using q4::fuzz::round_trip;
using q4::rpc::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fe = q4::fe;
  const std::optional<Value> json = q4::fuzz::json_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  const Value& v = *json;
  round_trip(v, fe::ferpc_of_rpc, fe::rpc_of_ferpc);
  round_trip(v, fe::setup_cmd_of_rpc, fe::rpc_of_setup_cmd);
  round_trip(v, fe::setup_response_of_rpc, fe::rpc_of_setup_response);
  round_trip(v, fe::process_result_of_rpc, fe::rpc_of_process_result);
  round_trip(v, fe::syslog_stdout_t_of_rpc, fe::rpc_of_syslog_stdout_t);
  return 0;
}
