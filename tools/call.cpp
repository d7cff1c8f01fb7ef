// Posts one JSON-RPC request to a queue of the message switch and prints the
// reply, waiting up to 30 s for the queue to exist and for the answer.
//
//   q4-call SWITCH-SOCKET QUEUE JSON-REQUEST
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/exn.h"
#include "message-switch/unix/protocol_unix.h"
#include "rpc/src/lib/jsonrpc.h"

namespace core = q4::message_switch_core;
namespace proto = core::protocol;
namespace pu = q4::message_switch_unix::protocol_unix;

namespace {

std::string must(pu::Connection& conn, const proto::in::t& command) {
  auto r = core::connection::rpc(conn, command);
  if (!r) throw q4::Failure("switch error: " + pu::server::pp_error(r.error()));
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SWITCH-SOCKET QUEUE JSON-REQUEST\n", argv[0]);
    return 2;
  }
  try {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto conn = pu::connect(argv[1]);
    must(*conn, proto::in::Login{pu::whoami()});
    const std::string reply = "q4-call-" + std::to_string(::getpid());
    must(*conn, proto::in::CreateTransient{reply});
    std::optional<proto::message_id> id;
    while (!(id = proto::message_id_opt_of_rpc(q4::jsonrpc::of_string(
                 must(*conn, proto::in::Send{argv[2], {argv[3], proto::message::Request{reply}}}))))) {
      if (std::chrono::steady_clock::now() > deadline) throw q4::Failure(std::string("no queue ") + argv[2]);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::optional<std::string> from;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto t = proto::out::transfer_of_rpc(
          q4::jsonrpc::of_string(must(*conn, proto::in::Transfer{{from, 5.0, {reply}}})));
      from = t.next;
      for (const auto& [mid, m] : t.messages) {
        must(*conn, proto::in::Ack{mid});
        const auto* r = std::get_if<proto::message::Response>(&m.kind);
        if (r && r->id == *id) {
          std::printf("%s\n", m.payload.c_str());
          return 0;
        }
      }
    }
    throw q4::Failure("no reply");
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", argv[0], q4::current_exn_text().c_str());
    return 1;
  }
}
