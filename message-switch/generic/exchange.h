// Pieces shared by the client core and the queue server over a transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/exn.h"
#include "message-switch/core/connection.h"
#include "message-switch/generic/transport.h"

namespace q4::message_switch_core::make::detail {

using message_switch_core::connection::After;

// One exchange; a failure of the connection's I/O counts as an unreadable
// answer. `after`, when given, says whether the connection stays in step.
inline Rpc_result<std::string> talk(Http_io& c, const protocol::in::t& command, After* after = nullptr) {
  try {
    return message_switch_core::connection::rpc(c, command, after);
  } catch (const Unix_error&) {
    return tl::unexpected(Message_switch{error::Failed_to_read_response{}});
  } catch (const End_of_file&) {
    return tl::unexpected(Message_switch{error::Failed_to_read_response{}});
  }
}

// `talk` on `c`, shut down (and so failed, its `after` retire) when it takes
// longer than `seconds`. When the deadline cannot be armed (no watchdog
// thread can be started) nothing is written: Msg with the system's error,
// and `after` keep.
inline Rpc_result<std::string> talk_within(const connection& c, const protocol::in::t& command, double seconds,
                                           After* after = nullptr) {
  return within_deadline(seconds, [c] { c->shut_down(); }, after, [&] { return talk(*c, command, after); });
}

// The bound of an exchange of `command` on a connection of `transport`
// (exchange_bound of its exchange deadline).
inline double bound(Transport& transport, const protocol::in::t& command) {
  return exchange_bound(transport.exchange_deadline(), command);
}

// One exchange on a connection just made, which must stay fit for more: an
// answer saying that the connection ends counts as Failed_to_read_response.
// On any failure the connection is closed.
inline Rpc_result<std::string> set_up(Transport& transport, const connection& c, const protocol::in::t& command) {
  After after = After::retire;
  auto r = talk_within(c, command, bound(transport, command), &after);
  if (r && after == After::retire) r = tl::unexpected(Message_switch{error::Failed_to_read_response{}});
  if (!r) transport.disconnect(*c);
  return r;
}

// Connects and logs in with `token`. On a failed login (an error answer, or
// one saying that the connection ends) the new connection is closed.
// Ok(nullptr) when `stop` was requested before a connection was made.
inline Rpc_result<connection> connect_and_login(Transport& transport, const std::string& address,
                                                const std::string& token, std::stop_token stop = {}) {
  connection c = transport.connect(address, std::move(stop));
  if (!c) return c;
  if (auto r = set_up(transport, c, protocol::in::Login{token}); !r) return tl::unexpected(r.error());
  return c;
}

// Sleeps `seconds`, or less when `stop` is requested meanwhile; false then.
inline bool pause(double seconds, std::stop_token stop = {}) {
  std::mutex m;
  std::condition_variable_any never;
  std::unique_lock l(m);
  never.wait_for(l, stop, std::chrono::duration<double>(seconds), [] { return false; });
  return !stop.stop_requested();
}

// A one-shot result cell: the first fill wins, later ones change nothing.
template <class T>
class cell {
 public:
  // True when this fill gave the cell its value.
  bool fill(T v) {
    {
      std::lock_guard g(m_);
      if (v_) return false;
      v_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }
  bool ready() const {
    std::lock_guard g(m_);
    return v_.has_value();
  }
  T read() const {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return v_.has_value(); });
    return *v_;
  }
  // True when the cell is filled within `seconds`.
  bool filled_within(double seconds) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return v_.has_value(); });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<T> v_;
};

}  // namespace q4::message_switch_core::make::detail
