# The daemon's own interface: calls decoded from JSON-RPC and XML-RPC text.
q4_fuzz(fuzz_editions SOURCES editions_fuzz.cpp DEPS q4d_q4 rpc rpc_jsonrpc rpc_xmlrpc brel_debug)
