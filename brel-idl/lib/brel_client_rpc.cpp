#include "brel-idl/lib/brel_client_rpc.h"

#include <errno.h>

#include <boost/beast/http.hpp>
#include <cstdio>
#include <sstream>

#include "base/exn.h"
#include "base/numbers.h"
#include "base/percent.h"
#include "base/shown_url.h"
#include "brel-idl/lib/http_posix_io.h"
#include "brel-idl/lib/open_uri.h"
#include "rpc/src/lib/jsonrpc.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-base64/base64.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::brel_client {
namespace {

namespace http = boost::beast::http;

std::string request_text(const open_uri::Uri& u, const std::string& body, std::string_view text) {
  std::string target = u.encoded_path.empty() ? "/" : u.encoded_path;
  if (u.encoded_query) target += "?" + *u.encoded_query;
  http::request<http::string_body> req{http::verb::post, target, 11};
  if (u.authority && !u.authority->host.empty()) req.set(http::field::host, u.authority->host_and_port);
  req.set("User-agent", get_user_agent());
  req.set("content-length", std::to_string(body.size()));
  if (u.authority && u.authority->userinfo) {
    // Split where written, then decoded: an escaped ":" stays in its part.
    auto [user, password] = split_colon(*u.authority->userinfo);
    if (password) {
      // The authority rule let only whole escapes through.
      const auto decoded = [](const std::string& s) { return percent_decode(s, false, false).value_or(s); };
      const std::string name = decoded(user);
      // The server splits the credentials at their first ":", so a user name
      // holding one (escaped in the URL) would reach it as another user.
      if (name.find(':') != std::string::npos) failwith("Failed to parse URI: " + shown_url(text));
      req.set("authorization", "Basic " + base64::encode(name + ":" + decoded(*password)));
    }
  }
  std::ostringstream out;
  out << req.base();
  return out.str() + body;
}

// The interim answers read before the final one, at most.
constexpr int kMaxInterimAnswers = 16;

// Reads one answer from `in`: its head, then its body up to its length, final
// chunk or the end of input; what follows it stays buffered in `in`. A body
// announced or growing past the limit is refused before more of it is read.
http::response<http::string_body> read_one(http_posix_io::In_channel& in, const std::string& shown_url,
                                           std::int64_t limit) {
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(static_cast<std::uint64_t>(limit));
  boost::beast::error_code ec;
  while (!p.is_done()) {
    const auto avail = in.buffered();
    if (!avail.empty()) {
      in.consume(p.put(boost::asio::buffer(avail.data(), avail.size()), ec));
      if (!ec) continue;
      if (ec == http::error::body_limit) {
        const auto announced = parse_int64(std::string_view(p.get()[http::field::content_length]));
        const auto received = static_cast<std::int64_t>(p.get().body().size() + in.buffered().size());
        throw Response_too_large(announced.value_or(received), limit);
      }
      // A body that does not read (a bad chunk) is a failure as a head that
      // does not read is, never decoded as if it were whole.
      if (ec != http::error::need_more)
        failwith("Failed to read HTTP response from: " + shown_url + " (got '" + ec.message() + "')");
      ec = {};
    }
    if (!in.fill()) {
      if (!p.is_header_done()) failwith("Failed to read HTTP response from: " + shown_url);
      // The end of input ends a body read to the end; one cut short of its
      // length or last chunk fails.
      p.put_eof(ec);
      if (ec) failwith("Failed to read HTTP response from: " + shown_url + " (got '" + ec.message() + "')");
      break;
    }
  }
  return p.release();
}

// Reads the final answer: interim ones (1xx but 101, which has no final one
// after it) are passed over, at most kMaxInterimAnswers of them.
http::response<http::string_body> read_response(int fd, const std::string& shown_url) {
  const std::int64_t limit = max_response_length().get();
  http_posix_io::In_channel in(fd);
  for (int interim = 0;; ++interim) {
    auto res = read_one(in, shown_url, limit);
    const unsigned status = res.result_int();
    if (status / 100 != 1 || status == 101) return res;
    if (interim == kMaxInterimAnswers)
      failwith("Failed to read HTTP response from: " + shown_url + " (got 'too many interim answers')");
  }
}

}  // namespace

Response_too_large::Response_too_large(std::int64_t length, std::int64_t limit)
    : Exn("Brel_client.Response_too_large", {ExnArg::integer(length), ExnArg::integer(limit)}) {}

Setting<std::int64_t>& max_response_length() {
  static auto* cell = new Setting<std::int64_t>{std::int64_t{256} << 20};  // outlives exit
  return *cell;
}

std::string get_user_agent() { return program_invocation_name ? program_invocation_name : ""; }

std::pair<std::string, std::optional<std::string>> split_colon(const std::string& text) {
  const auto i = text.find(':');
  if (i == std::string::npos) return {text, std::nullopt};
  return {text.substr(0, i), text.substr(i + 1)};
}

rpc::Response http_rpc(const std::optional<std::string>&, const std::optional<std::string>&,
                       const call_encoder& encode, const response_decoder& decode, const url_fn& url,
                       const rpc::Call& call) {
  const std::string text = url();
  const std::string request = request_text(open_uri::parse(text), encode(call), text);
  return open_uri::with_open_uri(text, [&](int fd) {
    unixext::write_all(fd, request);
    auto res = read_response(fd, shown_url(text));
    rpc::Response r = decode(res.body());
    if (res.result_int() != 200)
      failwith("Unexpected HTTP response code: " + std::to_string(res.result_int()) + " " + std::string(res.reason()));
    return r;
  });
}

rpc::Response xml_http_rpc(const std::optional<std::string>& srcstr, const std::optional<std::string>& dststr,
                           const url_fn& url, const rpc::Call& call) {
  return http_rpc(srcstr, dststr, [](const rpc::Call& c) { return xmlrpc::string_of_call(c); },
                  [](const std::string& s) { return xmlrpc::response_of_string(s); }, url, call);
}

rpc::Response binary_rpc(const std::optional<std::string>&, const std::optional<std::string>&,
                         const call_encoder& encode, const response_decoder& decode, const url_fn& url,
                         const rpc::Call& call) {
  return open_uri::with_open_uri(url(), [&](int fd) {
    const std::string body = encode(call);
    char len[32];
    std::snprintf(len, sizeof len, "%016zu", body.size());
    unixext::write_all(fd, len + body);
    http_posix_io::In_channel in(fd);
    char head[16];
    in.really_input(head, sizeof head);
    const std::int64_t n = int_of_string(std::string_view(head, sizeof head));
    if (n < 0) throw Invalid_argument("really_input");
    const std::int64_t limit = max_response_length().get();
    if (n > limit) throw Response_too_large(n, limit);
    std::string answer;
    while (answer.size() < static_cast<std::size_t>(n)) {
      const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(n) - answer.size(), 65536);
      const std::size_t at = answer.size();
      answer.resize(at + want);
      in.really_input(answer.data() + at, want);
    }
    return decode(answer);
  });
}

rpc::Response json_binary_rpc(const std::optional<std::string>& srcstr, const std::optional<std::string>& dststr,
                              const url_fn& url, const rpc::Call& call) {
  return binary_rpc(srcstr, dststr, [](const rpc::Call& c) { return jsonrpc::string_of_call(c, jsonrpc::Version::V1); },
                    [](const std::string& s) { return jsonrpc::response_of_string(s, true); }, url, call);
}

}  // namespace q4::brel_client
