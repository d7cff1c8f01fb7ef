// Builds a call and its answer from the RPC value model and prints their
// debug texts, and reads the numbers given on the command line.
#include <cstdio>

#include "base/exn.h"
#include "base/numbers.h"
#include "rpc/src/lib/rpc.h"

int main(int argc, char** argv) {
  using q4::rpc::Value;
  const auto call = q4::rpc::call("apply_edition", {Value::String("debug"), Value::String("zinc"),
                                                    Value::Dict({{"current_edition", Value::String("zinc")}})});
  const auto answer = q4::rpc::success(Value::Dict({{"edition", Value::String("zinc")},
                                                    {"restrict_vlan", Value::String("false")}}));
  std::printf("%s\n%s\n", q4::rpc::string_of_call(call).c_str(), q4::rpc::string_of_response(answer).c_str());
  for (int i = 1; i < argc; ++i) {
    try {
      std::printf("%s -> %s\n", argv[i], q4::rpc::to_string(Value::Int(q4::int64_of_string(argv[i]))).c_str());
    } catch (...) {
      std::printf("%s -> %s\n", argv[i], q4::current_exn_text().c_str());
    }
  }
  return 0;
}
