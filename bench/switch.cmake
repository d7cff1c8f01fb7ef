# Round trip of one request through the stand-in message switch, beside a
# JSON-RPC POST to the service framework's Unix-socket server, at 1 and 16 callers.
q4_bench(bench_switch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/switch_bench.cpp
  DEPS message_switch_client message_switch_testing brel_service rpc_jsonrpc benchmark::benchmark)
