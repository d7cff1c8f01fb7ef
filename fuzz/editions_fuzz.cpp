// The daemon's own interface decoding calls from arbitrary text: an even
// first byte reads the rest as a JSON-RPC request, an odd one as an XML-RPC
// call. The call is dispatched through the interface's server to methods
// that echo their arguments: decoding either answers or raises the
// project's exceptions; an answer goes through its codec as the codec's rules
// say (unchanged in JSON; in XML-RPC as `xml_read_back` says, an `Int` coming
// back as the `String` of its digits); and the arguments apply_edition got,
// encoded again, make a call with the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exn.h"
#include "fuzz/quiet_logs.h"
#include "fuzz/round_trip.h"
#include "fuzz/xml_read_back.h"
#include "q4d/q4/q4_interface.h"
#include "rpc/src/lib/idl.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"
#include "rpc/src/lib/rpcmarshal.h"
#include "rpc/src/lib/xmlrpc.h"

namespace {

namespace iface = q4::q4_interface;
using q4::rpc::Value;

// The interface's server over methods that echo their arguments.
struct Echo_server {
  q4::idl::GenServerExn flavour;
  iface::RPC_API<q4::idl::GenServerExn> api{flavour};
  q4::idl::Rpcfn dispatch;

  Echo_server() {
    api.apply_edition([](const std::string& dbg, const std::string& name, const iface::string_pair_lst& params) {
      return iface::edition_info{name, params, {{"dbg", dbg}}, {}};
    });
    api.get_editions([](const std::string& dbg) { return iface::edition_list{{dbg, dbg, dbg, 0}}; });
    api.get_version([](const std::string& dbg) { return dbg; });
    dispatch = q4::idl::server(*api.implementation);
  }
};

// Built once, lives for the process.
const q4::idl::Rpcfn& dispatch() {
  static const Echo_server* server = new Echo_server;
  return server->dispatch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  q4::fuzz::quiet_logs();
  iface::init();
  (void)dispatch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool xml = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  q4::rpc::Call call;
  q4::rpc::Response answer;
  try {
    call = xml ? q4::xmlrpc::call_of_string(text) : q4::jsonrpc::call_of_string(text);
    answer = dispatch()(call);
  } catch (const q4::Exn&) {
    return 0;
  }
  if (xml) {
    q4::fuzz::expect_read_back(q4::fuzz::xml_read_back(answer), [&] {
      return q4::xmlrpc::response_of_string(q4::xmlrpc::string_of_response(answer));
    });
  } else if (!q4::fuzz::same(q4::jsonrpc::response_of_string(q4::jsonrpc::string_of_response(answer)), answer)) {
    __builtin_trap();
  }

  if (call.name != "apply_edition" || !answer.success) return 0;
  const auto info = q4::rpcmarshal::unmarshal(iface::edition_info_def().ty, answer.contents);
  if (!info || info->additional_params.size() != 1) __builtin_trap();
  const q4::rpc::Call rebuilt{
      "apply_edition",
      {Value::String(info->additional_params[0].second), Value::String(info->edition_name),
       q4::rpcmarshal::marshal(iface::string_pair_lst_def().ty, info->sarn_params)}};
  if (!q4::fuzz::same(dispatch()(rebuilt), answer)) __builtin_trap();
  return 0;
}
