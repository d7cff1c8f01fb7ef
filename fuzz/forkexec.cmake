q4_fuzz(fuzz_fe_frame SOURCES fe_frame_fuzz.cpp DEPS forkexec rpc_jsonrpc q4base)
q4_fuzz(fuzz_fe SOURCES fe_fuzz.cpp DEPS forkexec rpc_jsonrpc rpc q4base)
