# Round trip of one request through the stand-in message switch, beside a
# plain HTTP exchange on a Unix socket, at 1 and 16 concurrent callers.
q4_bench(bench_switch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/switch_bench.cpp
  DEPS message_switch_unix benchmark::benchmark_main)
if(TARGET bench_switch)
  add_dependencies(bench_switch q4-switch)
  target_compile_definitions(bench_switch PRIVATE Q4_SWITCH_BIN="$<TARGET_FILE:q4-switch>")
endif()
