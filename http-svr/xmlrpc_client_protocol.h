// The calls of Xmlrpc_client (xmlrpc_client.h), generic in the message
// format: `Protocol<Format>` gives `read_response` and `rpc` for a format
// with
//   using request = ...; using response = ...;
//   static response response_of_string(std::string_view body);
//   // Reads a response from fd until the format's own end (the end of the
//   // document's root element for both formats given here, so a peer that
//   // keeps the connection open does not hold the call), at most `limit`
//   // bytes (more raises Response_too_large).
//   static response response_of_file_descr(int fd, std::int64_t limit);
//   static std::string request_to_string(const request& r);
//   static std::string request_to_short_string(const request& r);
// Two formats are given: XML trees (xml-light2/xml.h) and the calls and
// responses of the rpc library's XML-RPC codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http-svr/http_message.h"
#include "http-svr/xmlrpc_client.h"
#include "rpc/src/lib/rpc.h"
#include "xml-light2/xml.h"

namespace q4::xmlrpc_client {

namespace detail {
// The mscgen line "<src>=><dst> [label=\"<label>\"];" at debug level.
void log_mscgen(const std::string& src, const std::string& dst, const std::string& label);
// The body a head announces, read exactly; nullopt when it announces none.
// Raises Invalid_content_length, Response_too_large (over
// max_response_length(), before anything is read), q4::End_of_file and
// q4::Unix_error.
std::optional<std::string> read_announced_body(const http::response::t& head, int fd);

// The bytes decoding an answer of `length` bytes may build: `factor` times
// its length and decoding_allowance().
std::int64_t decoding_budget(std::size_t length, std::int64_t factor);
}  // namespace detail

// The message-sequence names of a call's log line.
struct Names {
  std::string src = "unset";
  std::string dst = "unset";
};

template <class Format>
struct Protocol {
  using request = typename Format::request;
  using response = typename Format::response;

  // The response after its head: exactly the announced content length when
  // there is one, else read from fd until the format's end. Raises
  // Invalid_content_length, Response_too_large, Response_too_complex,
  // Connection_reset, the format's decoding failures and the read failures.
  static response read_response(const http::response::t& head, int fd) {
    return detail::reset_as_connection_reset([&] {
      if (std::optional<std::string> body = detail::read_announced_body(head, fd))
        return Format::response_of_string(*body);
      return Format::response_of_file_descr(fd, max_response_length().get());
    });
  }

  // One call: logs the mscgen line, sends a copy of `http` whose body is the
  // encoded request over the transport and decodes the answer. Failures of
  // with_transport, with_http (HTTP statuses included) and read_response
  // propagate unchanged.
  static response rpc(const transport& t, const http::request::t& http, const request& r, const Names& names = {}) {
    detail::log_mscgen(names.src, names.dst, Format::request_to_short_string(r));
    http::request::t copy = http;
    copy.body = Format::request_to_string(r);
    return with_transport(t, [&](int fd) {
      return with_http(copy, [](http::response::t head, int s) { return read_response(head, s); }, fd);
    });
  }
};

// Both formats decode an answer within its budget (decoding_allowance()
// gives it and the peak memory it holds reading to), raising
// Response_too_complex past it.

// Requests and responses as XML trees; the short label is "(XML)".
struct Xml_tree_format {
  using request = xml::Xml;
  using response = xml::Xml;
  static response response_of_string(std::string_view body);
  static response response_of_file_descr(int fd, std::int64_t limit);
  static std::string request_to_string(const request& r);
  static std::string request_to_short_string(const request& r);
};

// Requests are rpc::Call, responses rpc::Response; the short label is the
// method name.
struct Rpc_call_format {
  using request = rpc::Call;
  using response = rpc::Response;
  static response response_of_string(std::string_view body);
  static response response_of_file_descr(int fd, std::int64_t limit);
  static std::string request_to_string(const request& r);
  static std::string request_to_short_string(const request& r);
};

using Xml_tree_protocol = Protocol<Xml_tree_format>;
using Rpc_call_protocol = Protocol<Rpc_call_format>;

}  // namespace q4::xmlrpc_client
