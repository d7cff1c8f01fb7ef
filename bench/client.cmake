# The management-API client's cost per call beside the rpc function it calls.
q4_bench(bench_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp DEPS sarn_client rpc_jsonrpc rpc)
# VM.get_all_records of 1,000 VMs through the client over a Unix socket to
# the stand-in server, beside the same bytes fetched raw and parsed by xmlrpc-c.
q4_bench(bench_client_records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_records_bench.cpp
  DEPS sarn_client sarn_client_xmlrpc sarn_api_testing sarn_api api_stand_in xmlrpc_client http_svr rpc_xmlrpc rpc
       sarn_stdext_unix)
if(TARGET bench_client_records)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_CLIENT_EXPAT REQUIRED IMPORTED_TARGET expat)
  target_link_libraries(bench_client_records PRIVATE PkgConfig::BENCH_CLIENT_EXPAT xmlrpc xmlrpc_util)
endif()
