// q4-switch-test-server SWITCH-PATH QUEUE RETRY-SECONDS [MAX-MESSAGE-SIZE [EXCHANGE-DEADLINE [LOG-RAISES]]]:
// serves a small dispatch function through the queue server, logging to
// standard output. With LOG-RAISES, the first log line that contains it
// raises Failure("log line refused") out of the logging call instead of
// being written, as a logging call may raise.
// Methods: "echo" answers its first parameter; "note" also writes "ran: " and
// it (as JSON) on a line of standard output; "fail" raises Failure("fail");
// "hold" writes "holding: " and its first parameter, a path, on a line of
// standard output and returns once a file is there (or after 60 s); with a
// second parameter it first writes "ran: " and that (as "note" does), and
// answers it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/numbers.h"
#include "brel-idl/lib/debug.h"
#include "message-switch/unix/protocol_unix.h"
#include "rpc/src/lib/jsonrpc.h"

namespace {
const char* log_raises = nullptr;  // set before the server starts
std::atomic<bool> log_raised{false};

void to_stdout(q4::debug::facility, q4::debug::level, std::string_view line) {
  if (log_raises && line.find(log_raises) != std::string_view::npos && !log_raised.exchange(true)) {
    q4::failwith("log line refused");
  }
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) return 2;
  using namespace q4;
  debug::set_line_writer(&to_stdout);
  message_switch_unix::protocol_unix::retry_interval().set(float_of_string(argv[3]));
  if (argc >= 5) message_switch_unix::protocol_unix::server::max_message_size().set(int64_of_string(argv[4]));
  if (argc >= 6) message_switch_unix::protocol_unix::exchange_deadline().set(float_of_string(argv[5]));
  if (argc == 7) log_raises = argv[6];
  idl::Rpcfn dispatch = [](const rpc::Call& call) {
    if (call.name == "fail") failwith("fail");
    if (call.name == "hold" && !call.params.empty()) {
      if (call.params.size() > 1) {
        std::printf("ran: %s\n", jsonrpc::to_string(call.params[1]).c_str());
        std::fflush(stdout);
      }
      const std::string path = call.params[0].as_string();
      std::printf("holding: %s\n", path.c_str());
      std::fflush(stdout);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (call.name == "note" && !call.params.empty()) {
      std::printf("ran: %s\n", jsonrpc::to_string(call.params[0]).c_str());
      std::fflush(stdout);
    }
    if (call.name == "hold" && call.params.size() > 1) return rpc::success(call.params[1]);
    return rpc::success(call.params.empty() ? rpc::Value::Null() : call.params[0]);
  };
  namespace server = message_switch_unix::protocol_unix::server;
  const auto r = server::listen(server::process_of_rpcfn(dispatch), argv[1], argv[2]);
  std::printf("listen: %s\n", r ? "ok" : server::pp_error(r.error()).c_str());
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
