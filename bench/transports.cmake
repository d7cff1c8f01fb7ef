# One RPC call over Unix, TCP and TLS tunnels (fresh and cached) to the
# stand-in management-API server, beside the same bytes on raw sockets.
q4_bench(bench_xmlrpc_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xmlrpc_client_bench.cpp
  DEPS xmlrpc_client api_stand_in rpc_xmlrpc stunnel stunnel_testing forkexec forker_launch sarn_stdext_unix)
if(TARGET bench_xmlrpc_client)
  add_dependencies(bench_xmlrpc_client q4-forker)
  target_compile_definitions(bench_xmlrpc_client PRIVATE Q4_FORKER_BIN="$<TARGET_FILE:q4-forker>")
endif()
# The resident memory of reading answers of every kind through both formats,
# beside the stated peaks, and what failed answers leave behind.
q4_executable(bench_decode_memory BENCH_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_memory_bench.cpp
  DEPS xmlrpc_client http_svr rpc_xmlrpc q4backtrace sarn_stdext_pervasives sarn_stdext_unix q4base q4_testing)
