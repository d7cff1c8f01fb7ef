# One RPC call over Unix, TCP and TLS tunnels (fresh and cached) to the
# stand-in management-API server, beside the same bytes on raw sockets.
q4_bench(bench_xmlrpc_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xmlrpc_client_bench.cpp
  DEPS xmlrpc_client api_stand_in rpc_xmlrpc stunnel stunnel_testing forkexec forker_launch sarn_stdext_unix)
if(TARGET bench_xmlrpc_client)
  add_dependencies(bench_xmlrpc_client q4-forker)
  target_compile_definitions(bench_xmlrpc_client PRIVATE Q4_FORKER_BIN="$<TARGET_FILE:q4-forker>")
endif()
