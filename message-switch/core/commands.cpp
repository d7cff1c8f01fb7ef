/*
 * Turns message-switch commands into HTTP requests and back, and answers into a status and body.
 * On the sending side a visitor picks the method, body and raw path, and escaping is a separate
 * later step over the joined path. On the receiving side the path is split at slashes first, then
 * matched by its first word and segment count, and only then are the pieces unescaped. Paths are
 * built and matched in separate functions, so a change to a route's shape has to be made in both.
 */
#include "message-switch/core/commands.h"

#include "base/numbers.h"
#include "base/percent.h"
#include "message-switch/core/protocol_derive.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core::protocol {

// Every value other than GET comes out as POST.
std::string string_of_method(Method m) { return m == Method::GET ? "GET" : "POST"; }

namespace in {

inline auto derive_decl(tag_t<mode>) {
  using namespace derive;
  return tag_union<mode, kFlags>("mode", constant("All", mode::All), constant("Alive", mode::Alive));
}
// Pairs each alternative with a tag string and the fields it carries. These tags are separate from
// the words used in HTTP paths: CreatePersistent here is "persistent" there.
inline auto derive_decl(tag_t<t>) {
  using namespace derive;
  return variant<t, kFlags>(
      "t", ctor("Login", &Login::token), ctor("CreatePersistent", &CreatePersistent::name),
      ctor("CreateTransient", &CreateTransient::name), ctor("Destroy", &Destroy::name),
      ctor("Send", &Send::queue, &Send::message), ctor("Transfer", &Transfer::request),
      ctor("Trace", &Trace::from, &Trace::timeout), ctor("Ack", &Ack::id), ctor("List", &List::prefix, &List::mode),
      ctor("Diagnostics"), ctor("Shutdown"), ctor("Get", &Get::path));
}
Q4_RPC_CONVERTERS_DEFINE_WITH(t, t, kFlags)

namespace {

std::string i64(std::int64_t n) { return std::to_string(n); }

// One overload per alternative of `t`; std::visit needs them all, so a new command does not
// compile until it has a request form. Names go into the path unescaped, since `request_target`
// does that later.
struct ToRequest {
  Request operator()(const Login& c) const { return {std::nullopt, Method::GET, "/login/" + c.token}; }
  Request operator()(const CreatePersistent& c) const { return {std::nullopt, Method::GET, "/persistent/" + c.name}; }
  Request operator()(const CreateTransient& c) const { return {std::nullopt, Method::GET, "/transient/" + c.name}; }
  Request operator()(const Destroy& c) const { return {std::nullopt, Method::GET, "/destroy/" + c.name}; }
  Request operator()(const Send& c) const {
    // The message kind picks the route: a request carries its reply queue in the path, while a
    // response carries both halves of the id it answers. The payload travels as the body either
    // way.
    if (const auto* r = std::get_if<message::Request>(&c.message.kind)) {
      return {c.message.payload, Method::POST, "/request/" + c.queue + "/" + r->reply};
    }
    const auto& id = std::get<message::Response>(c.message.kind).id;
    return {c.message.payload, Method::POST, "/response/" + c.queue + "/" + id.first + "/" + i64(id.second)};
  }
  Request operator()(const Transfer& c) const {
    return {jsonrpc::to_string(rpc_of_transfer(c.request)), Method::POST, "/transfer"};
  }
  Request operator()(const Trace& c) const {
    return {std::nullopt, Method::GET, "/trace/" + i64(c.from) + "/" + format_g(c.timeout, 16)};
  }
  Request operator()(const Ack& c) const {
    return {std::nullopt, Method::GET, "/ack/" + c.id.first + "/" + i64(c.id.second)};
  }
  Request operator()(const List& c) const {
    // With an empty prefix the path still ends in a slash, so "/list/alive/" splits into three
    // segments and reads back as Alive. Without that slash it would be two, and "alive" would be
    // taken for a prefix.
    return {std::nullopt, Method::GET, (c.mode == mode::All ? "/list/" : "/list/alive/") + c.prefix};
  }
  Request operator()(const Diagnostics&) const { return {std::nullopt, Method::GET, "/"}; }
  Request operator()(const Shutdown&) const { return {std::nullopt, Method::POST, "/shutdown"}; }
  Request operator()(const Get& c) const {
    // The path {"a", "b"} gives "/admin/a/b"; `of_get` drops the "admin" again.
    std::string path = "/admin";
    for (const auto& p : c.path) path += "/" + p;
    return {std::nullopt, Method::GET, std::move(path)};
  }
};

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fall through to
// false. '%' and '/' are refused too; `request_target` lets the slash through itself.
bool segment_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                        // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':  // sub-delims
    case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// Replaces each "%XY" by its byte: "%41" gives 4 * 16 + 1 = 65, 'A'. A percent sign without two
// hex digits after it is copied as it stands, so decoding does not fail.
std::string pct_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      // Together with the loop's own increment this passes all three characters of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps empty pieces and returns at least one: "/ack/q/7" gives "", "ack", "q", "7", and "/" gives
// two empty strings.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// Needs at least one segment, as `p[0]` is read unchecked; `of_request` sees to that.
std::optional<t> of_get(const std::vector<std::string>& p) {
  const std::size_t n = p.size();
  if (n == 1 && p[0].empty()) return Diagnostics{};
  // Tested before the segment counts, so these paths match at any depth. "admin" is dropped from
  // the result, whereas "images", "css" and "js" stay as its first element.
  if (p[0] == "admin") return Get{{p.begin() + 1, p.end()}};
  if (p[0] == "images" || p[0] == "css" || p[0] == "js") return Get{p};
  // A bare "/trace" gets default arguments: from -1, with a timeout of 5.0.
  if (n == 1 && p[0] == "trace") return Trace{-1, 5.0};
  if (n == 2) {
    // Unescaping after the split keeps an encoded slash inside its name: "/login/a%2Fb" is still
    // two segments and yields the token "a/b".
    if (p[0] == "login") return Login{pct_decode(p[1])};
    if (p[0] == "persistent") return CreatePersistent{pct_decode(p[1])};
    if (p[0] == "transient") return CreateTransient{pct_decode(p[1])};
    if (p[0] == "destroy") return Destroy{pct_decode(p[1])};
    if (p[0] == "list") return List{pct_decode(p[1]), mode::All};
  }
  if (n == 3) {
    if (p[0] == "trace") return Trace{int64_of_string(p[1]), float_of_string(p[2])};
    if (p[0] == "ack") return Ack{{pct_decode(p[1]), int64_of_string(p[2])}};
    if (p[0] == "list" && p[1] == "alive") return List{pct_decode(p[2]), mode::Alive};
  }
  return std::nullopt;
}

std::optional<t> of_post(const std::string& body, const std::vector<std::string>& p) {
  const std::size_t n = p.size();
  if (n == 3 && p[0] == "request") {
    return Send{pct_decode(p[1]), message::t{body, message::Request{pct_decode(p[2])}}};
  }
  if (n == 4 && p[0] == "response") {
    return Send{pct_decode(p[1]), message::t{body, message::Response{{p[2], int64_of_string(p[3])}}}};
  }
  if (n == 1 && p[0] == "transfer") return Transfer{transfer_of_rpc(jsonrpc::of_string(body))};
  return std::nullopt;
}

}  // namespace

Request to_request(const t& command) { return std::visit(ToRequest{}, command); }

// The content length counts bytes and is sent as "0" for an empty body.
std::vector<std::pair<std::string, std::string>> headers(const std::string& body) {
  return {{"user-agent", user_agent}, {"content-length", std::to_string(body.size())}, {"connection", "keep-alive"}};
}

// The slash is exempt because the path arrives already joined, and its separators must survive.
std::string request_target(const std::string& path) {
  return percent_encode(path, [](unsigned char c) { return c == '/' || segment_char(c); }, true, false);
}

std::optional<t> of_request(const std::string& body, Method method, const std::string& path) {
  const auto pieces = split_path(path);
  // A path has to start with a slash: "login/x" has a non-empty first piece, and "" has just one
  // piece. Past this check `rest` is never empty.
  if (!pieces[0].empty() || pieces.size() < 2) return std::nullopt;
  const std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
  // A GET that carries a body names no command.
  if (method == Method::GET) return body.empty() ? of_get(rest) : std::nullopt;
  if (body.empty() && rest.size() == 1 && rest[0] == "shutdown") return Shutdown{};
  return of_post(body, rest);
}

}  // namespace in

namespace out {

namespace {
// Everything but Not_logged_in is a 200. Create and Get answer with plain text, the other answers
// with content as JSON.
struct ToResponse {
  using R = std::pair<int, std::string>;
  R operator()(const Login&) const { return {200, ""}; }
  R operator()(const Destroy&) const { return {200, ""}; }
  R operator()(const Ack&) const { return {200, ""}; }
  R operator()(const Shutdown&) const { return {200, ""}; }
  // The client recognises this answer by comparing both status and text, after keeping only the
  // start of an error body, so the text must stay short.
  R operator()(const Not_logged_in&) const { return {404, "Please log in."}; }
  R operator()(const Create& a) const { return {200, a.name}; }
  R operator()(const Send& a) const { return {200, jsonrpc::to_string(rpc_of_message_id_opt(a.id))}; }
  R operator()(const Transfer& a) const { return {200, jsonrpc::to_string(rpc_of_transfer(a.answer))}; }
  R operator()(const Trace& a) const { return {200, jsonrpc::to_string(rpc_of_trace(a.answer))}; }
  R operator()(const List& a) const { return {200, jsonrpc::to_string(rpc_of_queue_list(a.names))}; }
  R operator()(const Diagnostics& a) const { return {200, jsonrpc::to_string(diagnostics::rpc_of_t(a.record))}; }
  R operator()(const Get& a) const { return {200, a.text}; }
};
}  // namespace

std::pair<int, std::string> to_response(const t& answer) { return std::visit(ToResponse{}, answer); }

}  // namespace out

}  // namespace q4::message_switch_core::protocol
