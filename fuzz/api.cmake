q4_fuzz(fuzz_api SOURCES api_fuzz.cpp DEPS sarn_api rpc_jsonrpc rpc q4base)
