# The switch protocol's readers of peer bytes, in one program.
q4_fuzz(fuzz_switch SOURCES switch_fuzz.cpp DEPS message_switch_unix message_switch_core rpc_jsonrpc brel_debug)
