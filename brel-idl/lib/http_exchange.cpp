#include "brel-idl/lib/http_exchange.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>

namespace q4::brel_service::http {

namespace beast_http = boost::beast::http;

std::variant<Request_head, End_of_input, Bad_request> read_request_head(http_posix_io::In_channel& in,
                                                                         const Limits& limits) {
  beast_http::request_parser<beast_http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head));
  parser.body_limit(limits.max_body);
  parser.eager(false);
  bool received = false;
  while (!parser.is_header_done()) {
    std::string_view b = in.buffered();
    boost::beast::error_code ec;
    std::size_t used = b.empty() ? 0 : parser.put(boost::asio::const_buffer(b.data(), b.size()), ec);
    in.consume(used);
    if (ec && ec != beast_http::error::need_more) return Bad_request{ec.message()};
    if (parser.is_header_done()) break;
    if (!in.fill()) {
      if (!received) return End_of_input{};
      return Bad_request{"end of input inside the request head"};
    }
    received = true;
  }
  const auto& head = parser.get();
  Request_head r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  if (head.find(beast_http::field::content_length) != head.end()) {
    if (auto n = parser.content_length()) r.content_length = *n;
  }
  return r;
}

void append_response_text(std::string& out, unsigned status, std::string_view user_agent, std::string_view body) {
  const boost::beast::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  char code[16], length[24];
  const auto code_end = std::to_chars(code, code + sizeof code, status).ptr;
  const auto length_end = std::to_chars(length, length + sizeof length, body.size()).ptr;
  const std::string_view code_text(code, static_cast<std::size_t>(code_end - code)),
      length_text(length, static_cast<std::size_t>(length_end - length));
  constexpr std::string_view kVersion = "HTTP/1.1 ", kAgent = "\r\nuser-agent: ", kLength = "\r\ncontent-length: ",
                             kEnd = "\r\n\r\n";
  out.reserve(out.size() + kVersion.size() + code_text.size() + 1 + reason.size() + kAgent.size() +
              user_agent.size() + kLength.size() + length_text.size() + kEnd.size() + body.size());
  out.append(kVersion).append(code_text).append(" ").append(reason.data(), reason.size());
  out.append(kAgent).append(user_agent).append(kLength).append(length_text).append(kEnd).append(body);
}

std::string response_text(unsigned status, std::string_view user_agent, std::string_view body) {
  std::string out;
  append_response_text(out, status, user_agent, body);
  return out;
}

}  // namespace q4::brel_service::http
