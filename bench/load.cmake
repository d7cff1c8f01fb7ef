# Programs that drive a running daemon: bench_load (many ordinary calls at
# once) and bench_big_requests (large calls, and many connections at once,
# each sending a body of 16 MiB - 1 bytes: the daemon's CPU, page faults,
# peak and idle resident memory, beside the same daemon without its trims).
foreach(name load big_requests)
  q4_executable(bench_${name} BENCH_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_bench.cpp
    DEPS q4base sarn_stdext_unix q4_testing Threads::Threads)
  if(TARGET bench_${name})
    add_dependencies(bench_${name} q4d)
  endif()
endforeach()
if(TARGET bench_big_requests)
  # Preloaded into the daemon for its runs without trims.
  add_library(bench_no_trim SHARED ${CMAKE_CURRENT_LIST_DIR}/no_trim_shim.cpp)
  target_compile_definitions(bench_big_requests PRIVATE Q4_NO_TRIM_SHIM="$<TARGET_FILE:bench_no_trim>")
  add_dependencies(bench_big_requests bench_no_trim)
endif()
