# Decoding and encoding the management API's data model: a Cluster record and
# a set of 20 enumeration values, beside a deep copy of the same RPC value.
q4_bench(bench_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp DEPS sarn_api rpc)

# The VM and host records on the path of a VM.get_all_records answer of 1,000
# and 10,000 VMs, beside xmlrpc-c and bare expat reading the same text.
q4_bench(bench_api_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_records_bench.cpp DEPS sarn_api sarn_api_testing rpc_xmlrpc rpc)
if(TARGET bench_api_records)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_API_EXPAT REQUIRED IMPORTED_TARGET expat)
  target_link_libraries(bench_api_records PRIVATE PkgConfig::BENCH_API_EXPAT xmlrpc xmlrpc_util)
endif()
