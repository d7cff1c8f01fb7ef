/*
 * Turns the bytes of a buffered input channel into a request head and a body, and builds the text
 * of a fixed-length answer. The head reader shows the channel's buffer to a Boost.Beast parser and
 * consumes only what the parser took, so the first body byte is the next one in the channel. The
 * caller then passes the announced length to the body reader, and may first wait for the body to
 * start. The channel carries all state between these steps, so they must run in that order on the
 * same one.
 */
#include "brel-idl/lib/http_exchange.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace q4::brel_service::http {

namespace beast_http = boost::beast::http;

namespace {

// A request-head parser that keeps the request line and whether a
// Content-Length header came, and nothing else: no field is stored.
class Head_parser final : public beast_http::basic_parser<true> {
 public:
  Request_head head;
  bool has_length = false;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target, int,
                       boost::beast::error_code&) override {
    // Both views point into the channel's buffer, which a later fill may move or overwrite, so the
    // text is copied during the callback.
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beast_http::field name, boost::beast::string_view, boost::beast::string_view,
                     boost::beast::error_code&) override {
    if (name == beast_http::field::content_length) has_length = true;
  }
  // The callbacks from here on are defined because basic_parser declares them pure virtual. The
  // parser is not fed again once the header is done, so no body passes through them.
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

std::variant<Request_head, End_of_input, Bad_request> read_request_head(http_posix_io::In_channel& in,
                                                                         const Limits& limits) {
  Head_parser parser;
  // The parser counts only what one call shows it, so the limit is kept
  // here instead: it is never shown a byte past max_head.
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  // Compared with the announced length while the head is parsed, so a body that is too large is
  // refused before any of it is read.
  parser.body_limit(limits.max_body);
  // With eager off, put stops at the end of the head even when body bytes follow in the same
  // buffer.
  parser.eager(false);
  std::size_t taken = 0;
  bool received = false;
  for (;;) {
    const std::string_view buffered = in.buffered();
    // With max_head 100 and 60 bytes taken, 40 are allowed: of 50 buffered bytes the parser sees
    // 40, and if these do not finish the head it is refused below.
    const std::size_t allowed = limits.max_head - taken;
    const std::string_view shown = buffered.substr(0, allowed);
    boost::beast::error_code ec;
    const std::size_t used = shown.empty() ? 0 : parser.put(boost::asio::const_buffer(shown.data(), shown.size()), ec);
    // The parser may take less than it was shown, for instance when a header line is still
    // incomplete. The rest stays buffered and is shown again, with more behind it, after the next
    // fill.
    in.consume(used);
    taken += used;
    if (ec && ec != beast_http::error::need_more) return Bad_request{ec.message()};
    if (parser.is_header_done()) break;
    // An empty buffer is let through even when nothing more is allowed; the refusal then comes
    // once a further byte arrives. Because of this test, fill is reached with fewer unread bytes
    // than are still allowed, or with none, which bounds the growth of the channel's buffer.
    if (!buffered.empty() && shown.size() == allowed)
      return Bad_request{boost::beast::error_code(beast_http::error::header_limit).message()};
    if (!in.fill()) {
      if (!received) return End_of_input{};
      return Bad_request{"end of input inside the request head"};
    }
    received = true;
  }
  Request_head r = std::move(parser.head);
  if (parser.has_length) {
    if (auto n = parser.content_length()) r.content_length = *n;
  }
  return r;
}

namespace {

// Sets the channel's deadline for one read paced by `pace` (none: the
// channel's own), and back to pace->deadline when it goes away.
class Paced_read {
 public:
  Paced_read(http_posix_io::In_channel& in, const Body_pace* pace) : in_(in), pace_(pace) {}
  Paced_read(const Paced_read&) = delete;
  Paced_read& operator=(const Paced_read&) = delete;
  ~Paced_read() {
    // Runs on exceptions too, and also when fill was never called, so the short per-read deadline
    // does not outlast the object.
    if (pace_) in_.set_deadline(pace_->deadline);
  }
  // One read into the channel's buffer; false at end of input.
  bool fill() {
    // Computed afresh for each read: with idle 2 s and 10 s left the read may wait 2 s, with 1 s
    // left only 1 s.
    if (pace_) in_.set_deadline(std::min(pace_->deadline, std::chrono::steady_clock::now() + pace_->idle));
    return in_.fill();
  }

 private:
  http_posix_io::In_channel& in_;
  const Body_pace* pace_;
};

}  // namespace

bool await_body(http_posix_io::In_channel& in, const Body_pace& pace) {
  Paced_read read(in, &pace);
  return !in.buffered().empty() || read.fill();
}

std::optional<std::string> read_body(http_posix_io::In_channel& in, std::uint64_t length,
                                     const std::optional<Body_pace>& pace) {
  Paced_read read(in, pace ? &*pace : nullptr);
  std::string body;
  body.reserve(static_cast<std::size_t>(length));
  // Reads only when the buffer is empty, so the channel's buffer need not grow for a long body. A
  // length of 0 returns at once without reading.
  while (body.size() < length) {
    if (in.buffered().empty() && !read.fill()) return std::nullopt;
    // Never takes more than is missing: with 5 bytes missing and 8 buffered, 3 stay in the channel
    // for whatever is read next.
    const std::string_view b = in.buffered().substr(0, static_cast<std::size_t>(length - body.size()));
    body.append(b);
    in.consume(b.size());
  }
  return body;
}

void append_response_text(std::string& out, unsigned status, std::string_view user_agent, std::string_view body) {
  const boost::beast::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  // Large enough for the longest values, 10 digits for a 32-bit status and 20 for a 64-bit size,
  // so the to_chars error code is not looked at.
  char code[16], length[24];
  const auto code_end = std::to_chars(code, code + sizeof code, status).ptr;
  const auto length_end = std::to_chars(length, length + sizeof length, body.size()).ptr;
  const std::string_view code_text(code, static_cast<std::size_t>(code_end - code)),
      length_text(length, static_cast<std::size_t>(length_end - length));
  constexpr std::string_view kVersion = "HTTP/1.1 ", kAgent = "\r\nuser-agent: ", kLength = "\r\ncontent-length: ",
                             kEnd = "\r\n\r\n";
  // Adds up exactly the pieces appended below, the 1 being the space after the status, so that
  // memory is obtained at most once. The reserve may move the text of out, so user_agent and body
  // must not point into it.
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
