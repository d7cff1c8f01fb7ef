# Decoding and encoding the management API's data model: a Cluster record and
# a set of 20 enumeration values, beside a deep copy of the same RPC value.
q4_bench(bench_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp DEPS sarn_api rpc)
