#include "message-switch/generic/server.h"

#include <unistd.h>

#include <stop_token>
#include <thread>

#include "brel-idl/lib/debug.h"
#include "message-switch/generic/exchange.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core::make::server {
namespace {

using detail::After;

const debug::Logger& log() {
  static const debug::Logger* l = new debug::Logger(debug::Make("message_switch_generic_server"));
  return *l;
}

// Refusals (error answers read whole) after which an acknowledgement is given up.
constexpr int kAckRefusals = 3;

}  // namespace

class t {
 public:
  std::shared_ptr<Transport> transport;
  Process process;
  std::string address;
  std::string queue;
  std::string token;
  std::stop_source stop;         // requested by shutdown
  std::mutex m;                  // guards polling
  connection polling;            // the poll's connection while an exchange may block on it
  detail::cell<Unit> shutdown_done;

  Rpc_result<Unit> poll(connection c);
  // Processes `m`, sends the answer of a request and acknowledges the
  // message, on `c`. An exchange that leaves `c` out of step, or whose answer
  // says the switch closes it, retires it for a fresh one, on which the
  // handling goes on (a failed reply is not sent again); an error answer read
  // whole keeps it. Results as `replace`'s.
  Rpc_result<bool> handle(connection& c, const protocol::message_id& i, const protocol::message::t& m);
  // Shuts `c` down and puts a fresh, logged-in connection in its place: Ok(true).
  // Ok(false) (and `c` empty) once shutdown is requested; an Error when the
  // login is refused.
  Rpc_result<bool> replace(connection& c);
  // Makes `c` the connection that shutdown cuts; false (and `c` closed) when
  // shutdown was requested already.
  bool watch(const connection& c);
  // A fresh, logged-in connection; waits while the switch is absent or goes
  // away during the login. nullptr once shutdown is requested.
  Rpc_result<connection> reconnect();
};

bool t::watch(const connection& c) {
  std::lock_guard g(m);
  if (!stop.stop_requested()) {
    polling = c;
    return true;
  }
  polling.reset();
  if (c) transport->disconnect(*c);
  return false;
}

Rpc_result<bool> t::handle(connection& c, const protocol::message_id& i, const protocol::message::t& m) {
  std::string answer;
  try {
    answer = process(m.payload);
  } catch (...) {
    answer = current_exn_text();
  }
  After after = After::retire;
  if (const auto* req = std::get_if<protocol::message::Request>(&m.kind)) {
    const protocol::in::t reply = protocol::in::Send{req->reply, {std::move(answer), protocol::message::Response{i}}};
    (void)detail::talk_within(c, reply, detail::bound(*transport, reply), &after);
    if (after == After::retire) {
      if (auto r = replace(c); !r || !*r) return r;
    }
  }
  // The acknowledgement is sent until it goes through, on a fresh connection
  // after one that leaves the connection out of step, since a message left
  // unacknowledged is handed over again after a restart of the switch with
  // its state; the switch refusing it kAckRefusals times (error answers read
  // whole) gives it up. The second attempt follows the first at once, later
  // ones come after the retry interval.
  int refusals = 0;
  for (int n = 1;; ++n) {
    if (n > 2 && !detail::pause(transport->retry_interval(), stop.get_token())) {
      transport->disconnect(*c);
      c.reset();
      return false;
    }
    const protocol::in::t ack = protocol::in::Ack{i};
    const auto r = detail::talk_within(c, ack, detail::bound(*transport, ack), &after);
    if (after == After::retire) {
      if (auto ok = replace(c); !ok || !*ok) return ok;
    }
    if (r) return true;
    log().error("Queue %s: the acknowledgement of message %s/%lld failed (attempt %d): %s", queue.c_str(),
                i.first.c_str(), static_cast<long long>(i.second), n, pp_error(r.error()).c_str());
    if (after == After::keep && ++refusals == kAckRefusals) {
      log().error("Queue %s: message %s/%lld left unacknowledged", queue.c_str(), i.first.c_str(),
                  static_cast<long long>(i.second));
      return true;
    }
  }
}

Rpc_result<bool> t::replace(connection& c) {
  transport->disconnect(*c);
  c.reset();
  auto fresh = reconnect();
  if (!fresh) return tl::unexpected(fresh.error());
  c = std::move(*fresh);
  // Until the poll waits on it again, shutdown does not cut the fresh connection.
  if (c && !watch(nullptr)) c.reset();
  return c != nullptr;
}

Rpc_result<connection> t::reconnect() {
  for (;;) {
    connection c = transport->connect(address, stop.get_token());
    if (!c || !watch(c)) return connection{};
    auto r = detail::set_up(*transport, c, protocol::in::Login{token});
    if (r) return c;
    // A refused login ends the poll; one cut short by a vanishing switch is tried again.
    if (!std::holds_alternative<error::Failed_to_read_response>(r.error())) return tl::unexpected(r.error());
    if (!detail::pause(transport->retry_interval(), stop.get_token())) return connection{};
  }
}

Rpc_result<Unit> t::poll(connection c) {
  std::optional<std::string> from;
  while (watch(c)) {
    After after = After::retire;
    const protocol::in::t transfer = protocol::in::Transfer{{from, protocol::transfer_timeout, {queue}}};
    auto r = detail::talk_within(c, transfer, detail::bound(*transport, transfer), &after);
    // Handling is not cut short by shutdown; an abandoned Transfer is not read.
    if (!watch(nullptr)) break;
    if (!r && after == After::keep) {
      // An error answer read whole: the same connection, after the pause.
      if (!detail::pause(transport->retry_interval(), stop.get_token())) break;
      continue;
    }
    if (after == After::retire) {
      const auto ok = replace(c);
      if (!ok) return tl::unexpected(ok.error());
      if (!*ok) return Unit{};
      if (!r) continue;
    }
    const auto answer = protocol::out::transfer_of_rpc(jsonrpc::of_string(*r));
    if (answer.messages.empty()) continue;
    for (const auto& [i, msg] : answer.messages) {
      const auto ok = handle(c, i, msg);
      if (!ok) return tl::unexpected(ok.error());
      if (!*ok) return Unit{};
    }
    from = answer.next;
  }
  if (c) transport->disconnect(*c);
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
  if (auto r = detail::set_up(*s->transport, *c, protocol::in::CreatePersistent{queue}); !r) {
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
    s.stop.request_stop();
    if (s.polling) s.transport->disconnect(*s.polling);
  }
  s.shutdown_done.read();
}

}  // namespace q4::message_switch_core::make::server
