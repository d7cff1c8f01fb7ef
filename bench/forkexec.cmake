# Start-to-exit of /bin/true through the stand-in helper daemon beside posix_spawn.
q4_bench(bench_forkexec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forkexec_bench.cpp
  DEPS forkexec forker_launch q4_testing)
# A fresh TLS tunnel through stunnel beside a cached one, each probed once.
q4_bench(bench_stunnel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stunnel_bench.cpp
  DEPS stunnel stunnel_testing forkexec forker_launch q4_testing sarn_stdext_unix)
foreach(target bench_forkexec bench_stunnel)
  if(TARGET ${target})
    add_dependencies(${target} q4-forker)
    target_compile_definitions(${target} PRIVATE Q4_FORKER_BIN="$<TARGET_FILE:q4-forker>")
  endif()
endforeach()
