q4_bench(bench_raise_point
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/raise_point_bench.cpp
  DEPS q4backtrace benchmark::benchmark_main)
