q4_executable(bench_load BENCH_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp
  DEPS q4base sarn_stdext_unix q4_testing Threads::Threads)
if(TARGET bench_load)
  add_dependencies(bench_load q4d)
endif()

# Many connections at once, each sending a body of 16 MiB - 1 bytes: the
# daemon's peak and idle resident memory.
q4_executable(bench_big_requests BENCH_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_requests_bench.cpp
  DEPS q4base sarn_stdext_unix q4_testing Threads::Threads)
if(TARGET bench_big_requests)
  add_dependencies(bench_big_requests q4d)
endif()
