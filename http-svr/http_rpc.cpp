// RPC value forms of the method, the authorisation and the request record.
#include "http-svr/http_rpc.h"

#include "rpc/generators/derive_rpc.h"

namespace q4::http {

// The tag carries only a type, which selects this overload. The return type is deduced, so the
// definition has to stand before its first use.
inline auto derive_decl(derive::tag_t<method_t>) {
  using namespace derive;
  // ctor("Get") names no C++ type, so its place in the list ties it to an alternative of method_t:
  // keep both orders in step. The strings are what peers exchange, so renaming one changes the
  // format.
  return variant<method_t>("method_t", ctor("Get"), ctor("Post"), ctor("Put"), ctor("Connect"), ctor("Options"),
                           ctor("Unknown", &Unknown::text));
}

inline auto derive_decl(derive::tag_t<authorization>) {
  using namespace derive;
  // The member order is the payload order: user "u" with password "p" becomes Enum [String
  // "Basic"; "u"; "p"].
  return variant<authorization>("authorization", ctor("Basic", &Basic::user, &Basic::password),
                                ctor("UnknownAuth", &UnknownAuth::text));
}

rpc::Value rpc_of_method_t(const method_t& m) { return derive::to_rpc(m); }
method_t method_t_of_rpc(const rpc::Value& v) { return derive::of_rpc<method_t>(v); }
rpc::Value rpc_of_authorization(const authorization& a) { return derive::to_rpc(a); }
authorization authorization_of_rpc(const rpc::Value& v) { return derive::of_rpc<authorization>(v); }

namespace request {

inline auto derive_decl(derive::tag_t<t>) {
  using namespace derive;
  // A member added to request::t must be listed here too, or its value is lost in a round trip.
  return record<t, int64>(
      "t", field("m", &t::m), field("uri", &t::uri), field("query", &t::query), field("version", &t::version),
      field("frame", &t::frame), field("transfer_encoding", &t::transfer_encoding), field("accept", &t::accept),
      field("content_length", &t::content_length), field("auth", &t::auth), field("cookie", &t::cookie),
      field("task", &t::task), field("subtask_of", &t::subtask_of), field("content_type", &t::content_type),
      field("host", &t::host), field("user_agent", &t::user_agent), field("close", &t::close),
      field("additional_headers", &t::additional_headers), field("body", &t::body));
}

rpc::Value rpc_of_t(const t& r) { return derive::to_rpc(r); }
// Decoding does not run the checks of make; a decoded request is first checked when it is written.
t t_of_rpc(const rpc::Value& v) { return derive::of_rpc<t>(v); }

}  // namespace request
}  // namespace q4::http
