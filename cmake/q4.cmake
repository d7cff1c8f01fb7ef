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

# Test binaries' own sources take two thirds of the GCC trees' compile time,
# most of it optimising test bodies. Q4_TEST_CODE_FLAGS (for instance -O0) is
# added to those sources alone: the libraries, programs and stand-ins that the
# tests run keep the tree's flags. Q4_TEST_PCH compiles <gtest/gtest.h> once
# per tree and has every test source use it; GCC only (the clang tree checks
# test sources without it, so a missing include still shows there).
set(Q4_TEST_CODE_FLAGS "" CACHE STRING "Compile options added to test binaries' own sources")
option(Q4_TEST_PCH "Precompile the test framework's header for test binaries (GCC)" OFF)
if(Q4_TESTS AND Q4_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The header is precompiled for a target, which needs one unit of its own.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/q4_test_pch.cpp CONTENT "// Carries the precompiled header.\n")
  add_library(q4_test_pch OBJECT ${PROJECT_BINARY_DIR}/q4_test_pch.cpp)
  target_link_libraries(q4_test_pch PRIVATE q4_options GTest::gtest)
  target_compile_options(q4_test_pch PRIVATE ${Q4_TEST_CODE_FLAGS})
  target_precompile_headers(q4_test_pch PRIVATE <gtest/gtest.h>)
endif()

# Headers are included by their path from the repository root
# ("rpc/src/lib/rpc.h"), but no target sees the whole tree: each library
# publishes only its own headers, as links under
# <build>/include/<target>/<folder>/, and a target finds a header only through
# a library it links (DEPS and PRIVATE_DEPS, with the DEPS of those). An
# include of a library that is not declared fails to compile.

# _q4_publish(TARGET SCOPE HEADERS...): links each header (an absolute path in
# the source tree, or in the build tree for a generated one) under
# <build>/include/TARGET at its path from the root of its tree, and adds that
# directory to TARGET's include path with SCOPE. A generated header's link
# points to where its rule writes it.
function(_q4_publish target scope)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS ARGN)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${header} NORMALIZE generated)
    if(generated)
      file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${header})
    else()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
    endif()
    get_filename_component(dir ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${header} ${root}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# _q4_local_headers(TARGET SOURCES...): publishes to TARGET alone the headers
# in the folders of its sources (a test's fixtures, for instance).
function(_q4_local_headers target)
  set(headers "")
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${source} DIRECTORY)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND headers ${found})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  _q4_publish(${target} PRIVATE ${headers})
endfunction()

# q4_library(NAME [SOURCES a.cpp ...] [HEADERS a.h ...] [GENERATED_HEADERS /build/x/gen/a.h ...]
#            [INTERNAL_HEADERS internal/a.h ...] [DEPS lib ...] [PRIVATE_DEPS lib ...])
# A static library, or a header-only one when there are no SOURCES. It
# publishes HEADERS, by default every header of the calling folder (not of its
# subfolders); a folder holding several libraries gives each its HEADERS.
# GENERATED_HEADERS are headers that a rule of the calling folder writes into
# the build tree (absolute paths); they are published at their path from the
# build tree's root ("sarn-consts/gen/api_errors.h") and are generated before
# the library's sources are compiled.
# INTERNAL_HEADERS (in the folder's internal/) are for the library's own
# sources; they are published to NAME privately and to NAME_internal, a target
# that only the library's tests, the fuzz targets and the benchmarks link (it
# brings NAME with it).
# DEPS are what its headers include (passed on to its users), PRIVATE_DEPS what
# only its sources include.
function(q4_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;GENERATED_HEADERS;INTERNAL_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES} ${ARG_GENERATED_HEADERS})
    target_link_libraries(${name} PUBLIC q4_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE q4_options ${ARG_DEPS})
    set(scope INTERFACE)
  endif()
  if(ARG_HEADERS)
    list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  else()
    file(GLOB ARG_HEADERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  _q4_publish(${name} ${scope} ${ARG_HEADERS} ${ARG_GENERATED_HEADERS})
  if(ARG_INTERNAL_HEADERS)
    if(NOT ARG_SOURCES)
      message(FATAL_ERROR "q4_library(${name}): INTERNAL_HEADERS without SOURCES")
    endif()
    list(TRANSFORM ARG_INTERNAL_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    add_library(${name}_internal INTERFACE)
    target_link_libraries(${name}_internal INTERFACE ${name})
    _q4_publish(${name}_internal INTERFACE ${ARG_INTERNAL_HEADERS})
    target_include_directories(${name} PRIVATE ${PROJECT_BINARY_DIR}/include/${name}_internal)
  endif()
endfunction()

# q4_executable(NAME [TEST_ONLY | BENCH_ONLY] SOURCES a.cpp ... DEPS lib ...)
# A program; TEST_ONLY ones are built only with the tests, BENCH_ONLY ones
# only with the benchmarks.
function(q4_executable name)
  cmake_parse_arguments(ARG "TEST_ONLY;BENCH_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if((ARG_TEST_ONLY AND NOT Q4_TESTS) OR (ARG_BENCH_ONLY AND NOT Q4_BENCH))
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE q4_options ${ARG_DEPS})
  _q4_local_headers(${name} ${ARG_SOURCES})
endfunction()

# q4_test(NAME SOURCES a_test.cpp ... DEPS lib ... [NEEDS_SWITCH])
# One GoogleTest binary per library; every test case becomes a CTest entry.
# NEEDS_SWITCH links the switch test support (message-switch/testing), which starts
# the stand-in message switch and so makes the test wait for its build.
function(q4_test name)
  if(NOT Q4_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NEEDS_SWITCH" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_NEEDS_SWITCH)
    list(APPEND ARG_DEPS message_switch_testing)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE q4_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${Q4_TEST_CODE_FLAGS})
  if(TARGET q4_test_pch)
    target_precompile_headers(${name} REUSE_FROM q4_test_pch)
  endif()
  _q4_local_headers(${name} ${ARG_SOURCES})
  # Listed when ctest runs, not after each link: the clang tree builds the
  # tests without running them.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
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
  _q4_local_headers(${name} ${ARG_SOURCES})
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
  _q4_local_headers(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY Q4_FUZZ_TARGETS ${name})
endfunction()
