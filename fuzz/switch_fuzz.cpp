// The switch protocol's readers of peer bytes; the first byte picks one.
//  0: the client's response reader, over a socket holding the rest: reading
//     the body whole and piece by piece gives the same body or error.
//  1: the command parser on a request (the second byte's low bit picks POST,
//     then the path up to a line feed and the body after it): a command
//     goes through its value form unchanged and prints as a request.
//  2: the protocol's decoders on the rest read as JSON: each decodes or
//     raises the project's exceptions, and what decodes encodes and decodes
//     back to the same value.
//  3: the streaming transfer reader on the rest (after a byte for the bound
//     on texts and one for the size of the pieces fed): any split of the body
//     gives the same result; with no text over the bound it gives what the
//     decoder gives, and over it the decoder's messages but the refused ones.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exn.h"
#include "fuzz/input_fds.h"
#include "fuzz/quiet_logs.h"
#include "fuzz/round_trip.h"
#include "message-switch/core/commands.h"
#include "message-switch/core/connection.h"
#include "message-switch/core/protocol.h"
#include "message-switch/core/transfer_reader.h"
#include "message-switch/unix/protocol_unix.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/rpc.h"

namespace {

namespace core = q4::message_switch_core;
namespace protocol = q4::message_switch_core::protocol;
using q4::fuzz::round_trip;
using q4::rpc::Value;

// Printed, so that a NaN compares equal to itself.
std::string printed(const Value& v) { return q4::rpc::to_string(v); }

// ---- the response reader ----

// The outcome of one exchange on a connection reading `data`: the body, or
// the error. Nothing when the input does not fit a socket buffer.
template <class Exchange>
std::optional<std::string> exchange_on(const std::uint8_t* data, std::size_t size, Exchange exchange) {
  auto sock = q4::fuzz::socket_with(data, size);
  if (!sock) return std::nullopt;
  const int peer = sock->peer;
  std::string outcome;
  {
    q4::message_switch_unix::protocol_unix::Connection connection{q4::unixext::Fd(sock->reader)};
    outcome = exchange(connection);
  }
  ::close(peer);
  return outcome;
}

void response_reader(const std::uint8_t* data, std::size_t size) {
  const protocol::in::t command = protocol::in::List{"q", protocol::in::mode::All};
  auto whole = exchange_on(data, size, [&](core::Http_io& io) {
    auto r = core::connection::rpc(io, command);
    return r ? "body " + *r : "error " + core::pp_error(r.error());
  });
  if (!whole) return;
  auto pieces = exchange_on(data, size, [&](core::Http_io& io) {
    std::string body;
    auto r = core::connection::rpc(io, command, [&body](std::string_view piece) {
      if (piece.empty()) __builtin_trap();
      body += piece;
    });
    return r ? "body " + body : "error " + core::pp_error(r.error());
  });
  if (whole != pieces) __builtin_trap();
}

// ---- the command parser ----

void command_parser(std::string_view in) {
  if (in.empty()) return;
  const auto method = (in[0] & 1) ? protocol::Method::POST : protocol::Method::GET;
  in.remove_prefix(1);
  const auto nl = in.find('\n');
  const std::string path(in.substr(0, nl));
  const std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  std::optional<protocol::in::t> command;
  try {
    command = protocol::in::of_request(body, method, path);
  } catch (const q4::Exn&) {
    return;
  }
  if (!command) return;
  const Value v = protocol::in::rpc_of_t(*command);
  if (printed(protocol::in::rpc_of_t(protocol::in::t_of_rpc(v))) != printed(v)) __builtin_trap();
  (void)core::connection::request_bytes(*command);
}

// ---- the decoders ----

void decoders(std::string_view text) {
  const std::optional<Value> json = q4::fuzz::json_value(text);
  if (!json) return;
  const Value& v = *json;
  round_trip(v, protocol::message_id_of_rpc, protocol::rpc_of_message_id);
  round_trip(v, protocol::message_id_opt_of_rpc, protocol::rpc_of_message_id_opt);
  round_trip(v, protocol::message::kind_of_rpc, protocol::message::rpc_of_kind);
  round_trip(v, protocol::message::t_of_rpc, protocol::message::rpc_of_t);
  round_trip(v, protocol::origin_of_rpc, protocol::rpc_of_origin);
  round_trip(v, protocol::entry::t_of_rpc, protocol::entry::rpc_of_t);
  round_trip(v, protocol::event::message_of_rpc, protocol::event::rpc_of_message);
  round_trip(v, protocol::event::t_of_rpc, protocol::event::rpc_of_t);
  round_trip(v, protocol::queue_list_of_rpc, protocol::rpc_of_queue_list);
  round_trip(v, protocol::queue_contents_of_rpc, protocol::rpc_of_queue_contents);
  round_trip(v, protocol::diagnostics::queue_of_rpc, protocol::diagnostics::rpc_of_queue);
  round_trip(v, protocol::diagnostics::t_of_rpc, protocol::diagnostics::rpc_of_t);
  round_trip(v, protocol::in::transfer_of_rpc, protocol::in::rpc_of_transfer);
  round_trip(v, protocol::in::t_of_rpc, protocol::in::rpc_of_t);
  round_trip(v, protocol::out::transfer_of_rpc, protocol::out::rpc_of_transfer);
  round_trip(v, protocol::out::trace_of_rpc, protocol::out::rpc_of_trace);
}

// ---- the transfer reader ----

struct Read {
  std::optional<core::Transfer_reader::Result> result;
  std::string failure;
};

Read read_transfer(std::string_view body, std::size_t bound, std::size_t piece) {
  core::Transfer_reader reader(bound);
  try {
    for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(body.substr(at, piece));
    return {reader.finish(), ""};
  } catch (const q4::Exn&) {
    return {std::nullopt, q4::current_exn_text()};
  }
}

bool same(const Read& a, const Read& b) {
  if (a.result.has_value() != b.result.has_value() || a.failure != b.failure) return false;
  return !a.result || (a.result->refused == b.result->refused &&
                       printed(protocol::out::rpc_of_transfer(a.result->answer)) ==
                           printed(protocol::out::rpc_of_transfer(b.result->answer)));
}

void transfer_reader(std::string_view in) {
  if (in.size() < 2) return;
  const std::size_t bound = static_cast<unsigned char>(in[0]);
  const std::size_t piece = 1 + static_cast<unsigned char>(in[1]) % 64;
  const std::string_view body = in.substr(2);

  Read direct;
  try {
    direct.result = core::Transfer_reader::Result{protocol::out::transfer_of_rpc(q4::jsonrpc::of_string(body)), {}};
  } catch (const q4::Exn&) {
    direct.failure = q4::current_exn_text();
  }
  if (!same(read_transfer(body, body.size(), body.size() + 1), direct)) __builtin_trap();
  if (!same(read_transfer(body, body.size(), piece), direct)) __builtin_trap();

  const Read bounded = read_transfer(body, bound, body.size() + 1);
  if (!same(read_transfer(body, bound, piece), bounded)) __builtin_trap();
  if (!bounded.result || !direct.result) return;
  const auto& got = bounded.result->answer.messages;
  const auto& want = direct.result->answer.messages;
  if (got.size() != want.size() || bounded.result->answer.next != direct.result->answer.next) __builtin_trap();
  std::size_t r = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& refused = bounded.result->refused;
    if (r < refused.size() && refused[r].index == i) {
      if (refused[r].bytes <= bound) __builtin_trap();
      ++r;
      continue;
    }
    if (got[i] != want[i]) __builtin_trap();
  }
  if (r != bounded.result->refused.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  q4::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: response_reader(data + 1, size - 1); break;
    case 1: command_parser(rest); break;
    case 2: decoders(rest); break;
    default: transfer_reader(rest); break;
  }
  return 0;
}
