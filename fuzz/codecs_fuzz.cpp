// The codecs' readers on arbitrary bytes: they either read a value or raise
// the codec's own exceptions, never anything else. A JSON-RPC call written
// out reads back with the same name; an XML-RPC call or response written out
// reads back whole as `xml_read_back` says, or is refused where it says so.
// The readers also give what their full reader alone gives: RapidJSON's tree
// for JSON, and for XML-RPC the reader a callback selects.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/round_trip.h"
#include "fuzz/xml_read_back.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"

namespace {

using q4::fuzz::same;

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What a reader gave: its value (as one Value), or the text of the codec
// exception it raised.
template <class F>
std::pair<std::optional<q4::rpc::Value>, std::string> outcome(F f) {
  try {
    return {f(), ""};
  } catch (const q4::Exn&) {
    return {std::nullopt, q4::current_exn_text()};
  }
}

#if defined(FUZZ_XMLRPC_CALL) || defined(FUZZ_XMLRPC_RESPONSE)
// Both readers read the text alike.
template <class F>
void agree(F read) {
  const q4::xmlrpc::Callback full = [](const std::vector<std::string>&, const q4::rpc::Value&) {};
  auto a = outcome([&] { return read(q4::xmlrpc::Callback{}); });
  auto b = outcome([&] { return read(full); });
  if (a.first.has_value() != b.first.has_value() || a.second != b.second) __builtin_trap();
  if (a.first && !same(*a.first, *b.first)) __builtin_trap();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = text_of(data, size);
  try {
#if defined(FUZZ_JSON_REQUEST) || defined(FUZZ_JSON_RESPONSE)
    // The value reader and RapidJSON's tree read the text alike.
    for (bool strict : {true, false}) {
      auto a = outcome([&] { return q4::jsonrpc::of_string(text, strict); });
      auto b = outcome([&] { return q4::jsonrpc::json_to_rpc(q4::jsonrpc::from_string(text, strict)); });
      if (a.first.has_value() != b.first.has_value() || a.second != b.second) __builtin_trap();
      if (a.first && !same(*a.first, *b.first)) __builtin_trap();
    }
#endif
#if defined(FUZZ_JSON_REQUEST)
    auto [version, id, call] = q4::jsonrpc::version_id_and_call_of_string(text);
    if (q4::jsonrpc::call_of_string(q4::jsonrpc::string_of_call(call, version)).name != call.name) __builtin_trap();
#elif defined(FUZZ_JSON_RESPONSE)
    auto r = q4::jsonrpc::response_of_string(text, size % 2 == 0);
    (void)q4::jsonrpc::string_of_response(r);
#elif defined(FUZZ_XMLRPC_CALL)
    agree([&](const q4::xmlrpc::Callback& cb) {
      auto c = q4::xmlrpc::call_of_string(text, cb);
      return q4::rpc::Value::Enum({q4::rpc::Value::String(c.name), q4::rpc::Value::Enum(c.params)});
    });
    const auto call = q4::xmlrpc::call_of_string(text);
    q4::fuzz::expect_read_back(q4::fuzz::xml_read_back(call),
                               [&] { return q4::xmlrpc::call_of_string(q4::xmlrpc::string_of_call(call)); });
#elif defined(FUZZ_XMLRPC_RESPONSE)
    agree([&](const q4::xmlrpc::Callback& cb) {
      auto r = q4::xmlrpc::response_of_string(text, cb);
      return q4::rpc::Value::Enum({q4::rpc::Value::Bool(r.success), r.contents});
    });
    const auto r = q4::xmlrpc::response_of_string(text);
    q4::fuzz::expect_read_back(q4::fuzz::xml_read_back(r),
                               [&] { return q4::xmlrpc::response_of_string(q4::xmlrpc::string_of_response(r)); });
#endif
  } catch (const q4::Exn&) {
  }
  return 0;
}
