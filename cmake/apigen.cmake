# The management-API generator and the schema it reads, for the libraries
# generated from the schema (sarn-consts, sarn-types/api, sarn-client).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(Q4_APIGEN ${PROJECT_SOURCE_DIR}/tools/apigen/apigen.py)
# Every part of the generator: editing any of them regenerates.
file(GLOB Q4_APIGEN_PARTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/apigen/*.py)
list(SORT Q4_APIGEN_PARTS)
file(GLOB Q4_API_SCHEMA CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sarn-types/schema/*.api
  ${PROJECT_SOURCE_DIR}/sarn-types/schema/classes/*.api)
list(SORT Q4_API_SCHEMA)

# q4_apigen(OUT <dir> MODE <option> [SHARDS <n>] [SCHEMA <file>...]
#           FILES <file>... [SHARDED <stem>...] COMMENT <text>)
# Runs the generator with the option MODE (--consts, or --record-shards or
# --client followed by SHARDS) on SCHEMA (default: the whole schema), whenever
# one of them or a part of the generator changes. It writes into OUT the FILES
# and, per stem of SHARDED, <stem>_<i>.cpp for i < SHARDS; <stem>_files is set
# in the caller to those SHARDS files, in order.
function(q4_apigen)
  cmake_parse_arguments(ARG "" "OUT;MODE;SHARDS;COMMENT" "SCHEMA;FILES;SHARDED" ${ARGN})
  if(NOT ARG_SCHEMA)
    set(ARG_SCHEMA ${Q4_API_SCHEMA})
  endif()
  set(outputs "")
  foreach(file IN LISTS ARG_FILES)
    list(APPEND outputs ${ARG_OUT}/${file})
  endforeach()
  foreach(stem IN LISTS ARG_SHARDED)
    set(files "")
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      list(APPEND files ${ARG_OUT}/${stem}_${i}.cpp)
    endforeach()
    list(APPEND outputs ${files})
    set(${stem}_files ${files} PARENT_SCOPE)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${Q4_APIGEN} --out ${ARG_OUT} ${ARG_MODE} ${ARG_SHARDS} ${ARG_SCHEMA}
    DEPENDS ${Q4_APIGEN_PARTS} ${ARG_SCHEMA}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()
