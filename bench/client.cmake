# The management-API client's cost per call beside the rpc function it calls.
q4_bench(bench_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp DEPS sarn_client rpc_jsonrpc rpc)
