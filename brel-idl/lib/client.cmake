# Open_uri and the client rpc helpers of Brel_client.
find_package(Boost 1.81 REQUIRED COMPONENTS url)

q4_library(open_uri
  SOURCES open_uri.cpp
  HEADERS open_uri.h
  DEPS q4base q4backtrace sarn_stdext_pervasives
  PRIVATE_DEPS sarn_stdext_unix Boost::url)

q4_test(open_uri_test
  SOURCES test/open_uri_test.cpp
  DEPS open_uri sarn_stdext_unix q4_testing)

q4_library(brel_client_rpc
  SOURCES brel_client_rpc.cpp
  HEADERS brel_client_rpc.h
  DEPS q4base rpc rpc_jsonrpc rpc_xmlrpc open_uri http_posix_io sarn_stdext_base64
  PRIVATE_DEPS Boost::url)

q4_test(brel_client_rpc_test
  SOURCES test/brel_client_rpc_test.cpp
  DEPS brel_client_rpc brel_service q4_testing)
