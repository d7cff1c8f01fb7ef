// Brel_client, the client side: rpc functions over HTTP POST and over the
// length-prefixed binary framing, each opening one connection per call
// through Open_uri (see message-switch/service/brel_client_switch.h for the message switch).
//
// Failure texts show URLs as base/shown_url.h does: without their user
// information or the values of their query and fragment; the request carries
// the whole URL. A URL is read by Open_uri's rule and refused, before any
// connection, when it breaks it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/exn.h"
#include "base/setting.h"
#include "rpc/src/lib/rpc.h"

namespace q4::brel_client {

// An answer body or frame longer than max_response_length():
// Brel_client.Response_too_large(length, limit), the length being the
// announced one or, without one, the bytes received when the limit was
// passed. Nothing beyond the limit is read.
class Response_too_large : public Exn {
 public:
  Response_too_large(std::int64_t length, std::int64_t limit);
};

// The longest answer body or frame http_rpc and binary_rpc read: 256 MiB, as
// for the RPC transports of the HTTP layer.
Setting<std::int64_t>& max_response_length();

using call_encoder = std::function<std::string(const rpc::Call&)>;
using response_decoder = std::function<rpc::Response(const std::string&)>;
using url_fn = std::function<std::string()>;

// argv[0] as the program was given it.
std::string get_user_agent();

// The two pieces around the first ':', or the text alone when it has none.
std::pair<std::string, std::optional<std::string>> split_colon(const std::string& text);

// One POST of the encoded call to url(). Headers: "User-agent", "content-length"
// and, when the URI's user information holds a ':', basic "authorization"
// (user before the first ':', password after it, each percent-decoded);
// "host" when the URI has one. Interim answers (1xx but 101) are passed over,
// at most 16 of them; the final answer's body is read whole (by its content
// length, its chunks or the end of input) and decoded before the status is
// looked at. Raises Failure("Failed to parse URI: <url>") for a URL against
// Open_uri's rule or whose user name holds a ':' once decoded (which the
// server would read as another user), before any connection,
// Response_too_large for a body over max_response_length(),
// Failure("Failed to read HTTP response from: <url>") when the input ends before
// the head, Failure("Failed to read HTTP response from: <url> (got '<reason>')")
// for a head that does not parse ("too many interim answers" after 16), the
// decoder's exception, then
// Failure("Unexpected HTTP response code: <code> <reason>") for any status but
// 200; connection errors as Open_uri raises them. The names take no part.
rpc::Response http_rpc(const std::optional<std::string>& srcstr, const std::optional<std::string>& dststr,
                       const call_encoder& encode, const response_decoder& decode, const url_fn& url,
                       const rpc::Call& call);
// http_rpc with the XML-RPC codec.
rpc::Response xml_http_rpc(const std::optional<std::string>& srcstr, const std::optional<std::string>& dststr,
                           const url_fn& url, const rpc::Call& call);

// The call and its answer each travel as 16 ASCII decimal digits (the body's
// length, zero-padded) followed by the body. Raises End_of_file when the input
// ends early, Failure("int_of_string") for a length field that is not a
// number and Response_too_large, before reading the body, for a length over
// max_response_length(); the answer's body is read as it arrives, never
// allocated up front.
rpc::Response binary_rpc(const std::optional<std::string>& srcstr, const std::optional<std::string>& dststr,
                         const call_encoder& encode, const response_decoder& decode, const url_fn& url,
                         const rpc::Call& call);
// binary_rpc with JSON-RPC (version 1 calls, strict response reading).
rpc::Response json_binary_rpc(const std::optional<std::string>& srcstr, const std::optional<std::string>& dststr,
                              const url_fn& url, const rpc::Call& call);

}  // namespace q4::brel_client
