# Programs that drive a running daemon: bench_load (many ordinary calls at
# once) and bench_big_requests (many connections at once, each sending a body
# of 16 MiB - 1 bytes: the daemon's peak and idle resident memory).
foreach(name load big_requests)
  q4_executable(bench_${name} BENCH_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_bench.cpp
    DEPS q4base sarn_stdext_unix q4_testing Threads::Threads)
  if(TARGET bench_${name})
    add_dependencies(bench_${name} q4d)
  endif()
endforeach()
