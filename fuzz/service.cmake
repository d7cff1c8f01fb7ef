# The daemon's service socket: the request-head reader.
q4_fuzz(fuzz_service_head SOURCES service_head_fuzz.cpp DEPS brel_service http_posix_io)
