// Commands to the message switch and its answers, and their HTTP form.
//
// The client side sends `in::to_request` with the headers of `in::headers`;
// `in::of_request` and `out::to_response` are the switch's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "message-switch/core/protocol.h"

namespace q4::message_switch_core::protocol {

enum class Method { GET, POST };
std::string string_of_method(Method m);

namespace in {

struct Login {
  std::string token;
  bool operator==(const Login&) const = default;
};
struct CreatePersistent {
  std::string name;
  bool operator==(const CreatePersistent&) const = default;
};
struct CreateTransient {
  std::string name;
  bool operator==(const CreateTransient&) const = default;
};
struct Destroy {
  std::string name;
  bool operator==(const Destroy&) const = default;
};
struct Send {
  std::string queue;
  message::t message;
  bool operator==(const Send&) const = default;
};
struct Transfer {
  in::transfer request;
  bool operator==(const Transfer&) const = default;
};
struct Trace {
  std::int64_t from = 0;
  double timeout = 0;
  bool operator==(const Trace&) const = default;
};
struct Ack {
  message_id id;
  bool operator==(const Ack&) const = default;
};
enum class mode { All, Alive };
struct List {
  std::string prefix;
  in::mode mode = mode::All;
  bool operator==(const List&) const = default;
};
struct Diagnostics {
  bool operator==(const Diagnostics&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Get {
  std::vector<std::string> path;
  bool operator==(const Get&) const = default;
};
using t = std::variant<Login, CreatePersistent, CreateTransient, Destroy, Send, Transfer, Trace, Ack, List,
                       Diagnostics, Shutdown, Get>;

rpc::Value rpc_of_t(const t& x);
t t_of_rpc(const rpc::Value& v);

// A request's parts: the body when the command has one, the method, and the
// path (not yet percent-encoded; see `request_target`).
struct Request {
  std::optional<std::string> body;
  Method method = Method::GET;
  std::string path;
  bool operator==(const Request&) const = default;
};

// Never fails.
Request to_request(const t& command);

// Request headers for a body: user-agent, content-length, connection, in order.
std::vector<std::pair<std::string, std::string>> headers(const std::string& body);

// The user-agent product token.
inline constexpr const char* user_agent = "q4-http/1.0";

// The path as written on the request line: each segment percent-encoded
// where it holds bytes outside the URI path-segment characters.
std::string request_target(const std::string& path);

// The command a received request names, or nullopt. Raises the number
// reader's failure for a bad number, and the JSON reader's or decoders'
// failures for a bad "/transfer" body.
std::optional<t> of_request(const std::string& body, Method method, const std::string& path);

}  // namespace in

namespace out {

struct Login {};
struct Destroy {};
struct Ack {};
struct Shutdown {};
struct Not_logged_in {};
struct Create {
  std::string name;
};
struct Send {
  message_id_opt id;
};
struct Transfer {
  out::transfer answer;
};
struct Trace {
  out::trace answer;
};
struct List {
  queue_list names;
};
struct Diagnostics {
  diagnostics::t record;
};
struct Get {
  std::string text;
};
using t = std::variant<Login, Destroy, Ack, Shutdown, Not_logged_in, Create, Send, Transfer, Trace, List,
                       Diagnostics, Get>;

// (HTTP status code, body). Never fails.
std::pair<int, std::string> to_response(const t& answer);

}  // namespace out

}  // namespace q4::message_switch_core::protocol
