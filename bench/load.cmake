q4_executable(bench_load BENCH_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp
  DEPS q4base sarn_stdext_unix q4_testing Threads::Threads)
if(TARGET bench_load)
  add_dependencies(bench_load q4d)
endif()
