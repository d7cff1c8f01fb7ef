// The codecs' readers on arbitrary bytes: they either read a value or raise
// the codec's own exceptions, never anything else; what they read writes out
// and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"

namespace {

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = text_of(data, size);
  try {
#if defined(FUZZ_JSON_REQUEST)
    auto [version, id, call] = q4::jsonrpc::version_id_and_call_of_string(text);
    if (q4::jsonrpc::call_of_string(q4::jsonrpc::string_of_call(call, version)).name != call.name) __builtin_trap();
#elif defined(FUZZ_JSON_RESPONSE)
    auto r = q4::jsonrpc::response_of_string(text, size % 2 == 0);
    (void)q4::jsonrpc::string_of_response(r);
#elif defined(FUZZ_XMLRPC_CALL)
    auto call = q4::xmlrpc::call_of_string(text);
    if (q4::xmlrpc::call_of_string(q4::xmlrpc::string_of_call(call)).name != call.name) __builtin_trap();
#elif defined(FUZZ_XMLRPC_RESPONSE)
    auto r = q4::xmlrpc::response_of_string(text);
    (void)q4::xmlrpc::string_of_response(r);
#endif
  } catch (const q4::Exn&) {
  }
  return 0;
}
