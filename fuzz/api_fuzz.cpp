// The data model's decoders on arbitrary RPC values (read as JSON): each
// either decodes or throws Failure, nothing else; what decodes encodes and
// decodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/exn.h"
#include "fuzz/round_trip.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/gen/api_records.h"

namespace {

using q4::rpc::Value;
namespace api = q4::api;

// The data model's decoders refuse a value by raising Failure.
template <class T>
void round_trip(const Value& v, T (*decode)(const Value&), Value (*encode)(const T&)) {
  q4::fuzz::round_trip<q4::Failure>(v, decode, encode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Value> json = q4::fuzz::json_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  const Value& v = *json;
  round_trip(v, api::cluster_t_of_rpc, api::rpc_of_cluster_t);
  round_trip(v, api::cluster_host_t_of_rpc, api::rpc_of_cluster_host_t);
  round_trip(v, api::sr_stat_t_option_of_rpc, api::rpc_of_sr_stat_t_option);
  round_trip(v, api::probe_result_t_set_of_rpc, api::rpc_of_probe_result_t_set);
  round_trip(v, api::ref_message_to_message_t_map_of_rpc, api::rpc_of_ref_message_to_message_t_map);
  round_trip(v, api::ref_Cluster_to_cluster_t_map_of_rpc, api::rpc_of_ref_Cluster_to_cluster_t_map);
  round_trip(v, api::int64_to_string_set_map_of_rpc, api::rpc_of_int64_to_string_set_map);
  round_trip(v, api::vm_operations_to_string_map_of_rpc, api::rpc_of_vm_operations_to_string_map);
  round_trip(v, api::string_to_vm_operations_map_of_rpc, api::rpc_of_string_to_vm_operations_map);
  round_trip(v, api::bond_mode_set_of_rpc, api::rpc_of_bond_mode_set);
  round_trip(v, api::string_option_of_rpc, api::rpc_of_string_option);
  return 0;
}
