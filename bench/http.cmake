# The XML tree reading a 1 MB XML-RPC response beside raw expat and the rpc
# codec; a keep-alive HTTP client exchange beside raw writes and reads.
q4_bench(bench_xml_tree
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_tree_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_count.cpp
  DEPS http_svr xml_light2_internal rpc_xmlrpc)
if(TARGET bench_xml_tree)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_XML_TREE_EXPAT REQUIRED IMPORTED_TARGET expat)
  target_link_libraries(bench_xml_tree PRIVATE PkgConfig::BENCH_XML_TREE_EXPAT)
endif()
q4_bench(bench_http_exchange
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_exchange_bench.cpp
  DEPS http_svr sarn_stdext_unix Threads::Threads)
