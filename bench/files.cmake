q4_bench(bench_files
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp
  DEPS sarn_stdext_unix benchmark::benchmark_main)
