# Project-wide compile options and the helpers every folder uses.

add_library(q4_options INTERFACE)
target_compile_options(q4_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(Q4_WERROR)
  target_compile_options(q4_options INTERFACE -Werror)
endif()
# GCC 12 reports std::string concatenation at -O2 as overlapping copies
# (a known false positive of -Wrestrict).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(q4_options INTERFACE -Wno-restrict)
endif()
if(Q4_SANITIZE)
  target_compile_options(q4_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(q4_options INTERFACE -fsanitize=address,undefined)
endif()
if(Q4_FUZZ)
  target_compile_options(q4_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(q4_options INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(q4_options INTERFACE _GNU_SOURCE)

find_package(Threads REQUIRED)
find_package(tl-expected REQUIRED)
if(Q4_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# q4_library(NAME SOURCES a.cpp ... DEPS lib ...)
# A static library; headers are included by their path from the repository root,
# e.g. "rpc/src/lib/rpc.h".
function(q4_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC q4_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# q4_test(NAME SOURCES a_test.cpp ... DEPS lib ...)
# One GoogleTest binary per library; every test case becomes a CTest entry.
function(q4_test name)
  if(NOT Q4_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE q4_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# q4_bench(NAME SOURCES a.cpp ... DEPS lib ...): a Google Benchmark program.
function(q4_bench name)
  if(NOT Q4_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE q4_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# q4_fuzz(NAME SOURCES a.cpp ... DEPS lib ...): a libFuzzer target, built only
# when Q4_FUZZ is on (clang). Its seed corpus lives in fuzz/corpus/<NAME without fuzz_>.
function(q4_fuzz name)
  if(NOT Q4_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE q4_options ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY Q4_FUZZ_TARGETS ${name})
endfunction()
