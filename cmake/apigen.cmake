# The management-API generator and the schema it reads, for the libraries
# generated from the schema (sarn-consts, sarn-types/api, sarn-client).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(Q4_APIGEN ${PROJECT_SOURCE_DIR}/tools/apigen/apigen.py)
file(GLOB Q4_API_SCHEMA CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sarn-types/schema/*.api
  ${PROJECT_SOURCE_DIR}/sarn-types/schema/classes/*.api)
list(SORT Q4_API_SCHEMA)
