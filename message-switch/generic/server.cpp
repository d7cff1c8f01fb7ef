#include "message-switch/generic/server.h"

#include <unistd.h>

#include <thread>

#include "brel-idl/lib/debug.h"
#include "message-switch/generic/exchange.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core::make::server {
namespace {

using detail::talk;

const debug::Logger& log() {
  static const debug::Logger* l = new debug::Logger(debug::Make("message_switch_generic_server"));
  return *l;
}

}  // namespace

class t {
 public:
  std::shared_ptr<Transport> transport;
  Process process;
  std::string address;
  std::string queue;
  std::string token;
  std::mutex m;                  // guards shutdown_requested and polling
  bool shutdown_requested = false;
  connection polling;            // the connection of the Transfer under way, if any
  detail::cell<Unit> shutdown_done;

  Rpc_result<Unit> poll(connection c);
  void handle(Http_io& c, const protocol::message_id& i, const protocol::message::t& m);
};

void t::handle(Http_io& c, const protocol::message_id& i, const protocol::message::t& m) {
  std::string answer;
  try {
    answer = process(m.payload);
  } catch (...) {
    answer = current_exn_text();
  }
  if (const auto* req = std::get_if<protocol::message::Request>(&m.kind)) {
    (void)talk(c, protocol::in::Send{req->reply, {std::move(answer), protocol::message::Response{i}}});
  }
  (void)talk(c, protocol::in::Ack{i});
}

Rpc_result<Unit> t::poll(connection c) {
  std::optional<std::string> from;
  for (;;) {
    {
      std::lock_guard g(m);
      if (shutdown_requested) break;
      polling = c;
    }
    auto r = talk(*c, protocol::in::Transfer{{from, protocol::transfer_timeout, {queue}}});
    {
      std::lock_guard g(m);
      polling.reset();
      if (shutdown_requested) break;
    }
    if (!r) {
      transport->disconnect(*c);
      auto fresh = detail::connect_and_login(*transport, address, token);
      // A switch that goes away during the login is waited for; a refused login ends the poll.
      while (!fresh && std::holds_alternative<error::Failed_to_read_response>(fresh.error())) {
        std::this_thread::sleep_for(std::chrono::duration<double>(transport->retry_interval()));
        fresh = detail::connect_and_login(*transport, address, token);
      }
      if (!fresh) return tl::unexpected(fresh.error());
      c = std::move(*fresh);
      continue;
    }
    const auto answer = protocol::out::transfer_of_rpc(jsonrpc::of_string(*r));
    if (answer.messages.empty()) continue;
    for (const auto& [i, msg] : answer.messages) handle(*c, i, msg);
    from = answer.next;
  }
  transport->disconnect(*c);
  return Unit{};
}

Rpc_result<std::shared_ptr<t>> listen(std::shared_ptr<Transport> transport, Process process,
                                      const std::string& address, const std::string& queue) {
  auto s = std::make_shared<t>();
  s->transport = std::move(transport);
  s->process = std::move(process);
  s->address = address;
  s->queue = queue;
  s->token = std::to_string(::getpid());
  (void)log();
  auto c = detail::connect_and_login(*s->transport, address, s->token);
  if (!c) return tl::unexpected(c.error());
  if (auto r = talk(**c, protocol::in::CreatePersistent{queue}); !r) {
    s->transport->disconnect(**c);
    return tl::unexpected(r.error());
  }
  std::thread([s, c = std::move(*c)]() mutable {
    try {
      if (auto r = s->poll(std::move(c)); !r) {
        log().error("Queue %s: the poll ended: %s", s->queue.c_str(), pp_error(r.error()).c_str());
      }
    } catch (...) {
      log().error("Queue %s: the poll ended: %s", s->queue.c_str(), current_exn_text().c_str());
    }
    s->shutdown_done.fill(Unit{});
  }).detach();
  return s;
}

void shutdown(t& s) {
  {
    std::lock_guard g(s.m);
    s.shutdown_requested = true;
    if (s.polling) s.transport->disconnect(*s.polling);
  }
  s.shutdown_done.read();
}

}  // namespace q4::message_switch_core::make::server
