// The fork/exec helper's message decoders on arbitrary RPC values (read as
// JSON, as the helper's frames carry them): each decodes or raises the
// project's exceptions, and what decodes encodes and decodes back to the
// same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/exn.h"
#include "forkexec/lib/fe.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"

namespace {

using q4::rpc::Value;

template <class T>
void round_trip(const Value& v, T (*decode)(const Value&), Value (*encode)(const T&)) {
  std::optional<T> x;
  try {
    x = decode(v);
  } catch (const q4::Exn&) {
    return;
  }
  const Value once = encode(*x);
  const T again = decode(once);
  if (again != *x || q4::rpc::to_string(encode(again)) != q4::rpc::to_string(once)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fe = q4::fe;
  Value v;
  try {
    v = q4::jsonrpc::of_string(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const q4::Exn&) {
    return 0;
  }
  round_trip(v, fe::ferpc_of_rpc, fe::rpc_of_ferpc);
  round_trip(v, fe::setup_cmd_of_rpc, fe::rpc_of_setup_cmd);
  round_trip(v, fe::setup_response_of_rpc, fe::rpc_of_setup_response);
  round_trip(v, fe::process_result_of_rpc, fe::rpc_of_process_result);
  round_trip(v, fe::syslog_stdout_t_of_rpc, fe::rpc_of_syslog_stdout_t);
  return 0;
}
