# Open_uri and the client rpc helpers of Brel_client.
find_package(Boost 1.81 REQUIRED COMPONENTS url)

q4_library(open_uri
  SOURCES open_uri.cpp
  DEPS q4base q4backtrace sarn_stdext_pervasives
  PRIVATE_DEPS Boost::url)

q4_test(open_uri_test
  SOURCES test/open_uri_test.cpp
  DEPS open_uri)
