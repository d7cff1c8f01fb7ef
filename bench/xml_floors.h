// Two readers of XML text that the XML-RPC benchmarks measure ours against:
// xmlrpc-c reading a methodResponse into its own values, and bare expat
// walking the text with no tree (the floor of any reader built on expat).
// Include from one benchmark source; link xmlrpc, xmlrpc_util and expat.
#pragma once

#include <benchmark/benchmark.h>
#include <expat.h>
#include <xmlrpc-c/base.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace q4::bench {

// Reads `text` as a methodResponse with xmlrpc-c and frees what it built;
// a parse failure ends the benchmark with xmlrpc-c's message.
inline void xmlrpc_c_parse_response(benchmark::State& state, std::string_view text) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_value* result = nullptr;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(&env, text.data(), text.size(), &result, &fault_code, &fault_string);
  if (env.fault_occurred) state.SkipWithError(env.fault_string);
  if (result) xmlrpc_DECREF(result);
  if (fault_string) std::free(const_cast<char*>(fault_string));
  xmlrpc_env_clean(&env);
}

// Walks `text` with expat, counting element and character-data events; a
// syntax error ends the benchmark.
inline void expat_walk(benchmark::State& state, const std::string& text) {
  std::size_t events = 0;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &events);
  XML_SetElementHandler(
      p, [](void* u, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(u); },
      [](void* u, const XML_Char*) { ++*static_cast<std::size_t*>(u); });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char*, int) { ++*static_cast<std::size_t*>(u); });
  if (text.size() > INT_MAX || XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
    state.SkipWithError("expat");
  XML_ParserFree(p);
  benchmark::DoNotOptimize(events);
}

}  // namespace q4::bench
