# Bursts of records through the system-log binding beside syslog(3).
q4_bench(bench_syslog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syslog_bench.cpp
  DEPS brel_debug sarn_stdext_unix)
