/*
 * Builds request and response records, parses request lines, and turns the records into header
 * lines or complete wire text. Both writers follow one path: header_list checks the record and
 * lists its start line and headers, then wire joins the lines, adds the optional frame prefix and
 * appends the body. Because the fields are public and can change after make, the checks are
 * repeated on that path. The to_string functions stand apart from it: they serve debugging and
 * check nothing.
 */
#include "http-svr/http_message.h"

#include "base/shown_url.h"
#include "http-svr/http_header_reader.h"
#include "http-svr/internal/http_check.h"
#include "http-svr/internal/http_log.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"

namespace q4::http {
namespace {

constexpr std::string_view kRequest = "Http.Request";
constexpr std::string_view kResponse = "Http.Response";

using detail::ascii_space;
using detail::check_start_line_field;
using detail::check_value;

// An absent value passes; only a present one is checked, under the field name that the failure
// will show.
void check_optional(std::string_view field, const std::optional<std::string>& value, std::string_view what = kRequest) {
  if (value) check_value(field, *value, what);
}

void check_additional(const pairs& headers, std::string_view what) {
  for (const auto& [name, value] : headers) {
    // Names are written verbatim in front of a ":", so one holding a colon or a line break would
    // change how the line is read.
    if (!is_token(name)) throw Invalid_argument(std::string(what) + ": additional_headers name is not a token");
    check_value("additional_headers", value, what);
  }
}

void check(const request::t& r) {
  // Only Unknown carries text of its own; the other methods have no text to check.
  if (const auto* u = std::get_if<Unknown>(&r.m); u && !is_token(u->text))
    throw Invalid_argument("Http.Request: method is not a token");
  check_start_line_field("uri", r.uri, kRequest);
  check_start_line_field("version", r.version, kRequest);
  check_optional("transfer_encoding", r.transfer_encoding);
  check_optional("accept", r.accept);
  if (r.auth) {
    if (const auto* b = std::get_if<Basic>(&*r.auth)) {
      // Basic credentials are joined as user:password and split at the first ":", so a colon in
      // the user name would move part of it into the password. One in the password does no harm.
      if (b->user.find(':') != std::string::npos) throw Invalid_argument("Http.Request: \":\" in the auth user name");
    } else {
      check_value("auth", std::get<UnknownAuth>(*r.auth).text, kRequest);
    }
  }
  check_optional("task", r.task);
  check_optional("subtask_of", r.subtask_of);
  check_optional("content_type", r.content_type);
  check_optional("host", r.host);
  check_optional("user_agent", r.user_agent);
  check_additional(r.additional_headers, kRequest);
}

// The response's start line is its version, its code and a reason phrase
// that may hold spaces.
void check(const response::t& r) {
  check_start_line_field("version", r.version, kResponse);
  check_start_line_field("code", r.code, kResponse);
  check_value("message", r.message, kResponse);
  check_optional("task", r.task, kResponse);
  check_additional(r.additional_headers, kResponse);
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  out += value;
  return out;
}

template <class R>
std::string wire(const R& r, const std::vector<std::string>& header_list) {
  std::string header;
  for (const auto& l : header_list) {
    header += l;
    header += "\r\n";
  }
  header += "\r\n";
  // The frame length covers the start line, the headers and the closing blank line, but not the
  // body. The single line "HTTP/1.1 200 OK" is 15 characters, so with its "\r\n" and the blank
  // line the prefix is "FRAME 000000000019".
  std::string out = r.frame ? make_frame_header(header) + header : std::move(header);
  if (r.body) out += *r.body;
  return out;
}

// The content length written: the body's when there is one.
template <class R>
std::optional<std::int64_t> written_length(const R& r) {
  // A body overrides the stored length: "hello" with content_length 99 is written with 5, and an
  // empty but present body gives 0. Without a body the stored length stands, so a caller can
  // announce a body that it sends separately.
  return r.body ? std::optional<std::int64_t>(static_cast<std::int64_t>(r.body->size())) : r.content_length;
}

// For the pairs a=1 and b=2 this gives "a=1; b=2", or "a; b" when values is false, which is how
// cookie values stay out of the request's text.
std::string join_pairs(const pairs& ps, bool values) {
  std::string out;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i) out += "; ";
    out += ps[i].first;
    if (values) out += "=" + ps[i].second;
  }
  return out;
}

// Keeps an absent value ("None") distinct from an empty one ("Some ").
std::string some(const std::optional<std::string>& v) { return v ? "Some " + *v : "None"; }

}  // namespace

namespace request {

t make(method_t m, std::string uri, std::string user_agent, options o) {
  t r;
  r.m = std::move(m);
  r.uri = std::move(uri);
  r.query = std::move(o.query);
  r.version = std::move(o.version);
  r.frame = o.frame;
  r.accept = std::move(o.accept);
  r.content_length = o.length;
  r.auth = std::move(o.auth);
  r.cookie = std::move(o.cookie);
  r.subtask_of = std::move(o.subtask_of);
  r.content_type = std::move(o.content_type);
  r.host = std::move(o.host);
  r.user_agent = std::move(user_agent);
  r.close = !o.keep_alive;
  r.additional_headers = std::move(o.headers);
  r.body = std::move(o.body);
  // Runs on the finished record, so a bad field raises before the caller gets a request.
  check(r);
  return r;
}

t of_request_line(std::string_view line) {
  auto fields = xstringext::string::split_f(ascii_space, line);
  if (fields.size() != 3) throw Http_parse_failure();
  // The target is parsed before the version is looked at, so a line with both at fault raises
  // Malformed_url and logs nothing here.
  auto [path, query] = parse_uri(fields[1]);
  auto slash = fields[2].find('/');
  if (slash == std::string::npos) {
    // The target's query may hold a session identifier: logged as failure
    // texts show URLs.
    const auto at = line.find(fields[1], fields[0].size());
    // Only the target is replaced; the method, spacing and third field appear as received. The
    // search for the target starts at the method's length, so in "GET G HTTP" the target is found
    // at offset 4 and not inside the method.
    const std::string shown =
        std::string(line.substr(0, at)) + shown_url(fields[1]) + std::string(line.substr(at + fields[1].size()));
    // The line goes in as an argument, not as the format, since percent escapes in it would be
    // taken for conversions.
    logger().error("Failed to parse: %s", shown.c_str());
    throw Http_parse_failure();
  }
  t r;
  r.m = method_t_of_string(fields[0]);
  r.uri = std::move(path);
  r.query = std::move(query);
  r.version = fields[2].substr(slash + 1);
  // A fresh record has close set, so it must be cleared here to get the keep-alive default of
  // HTTP/1.1.
  r.close = false;
  return r;
}

// Absent optional fields print as empty text, so absent and empty look alike here, unlike in the
// response's form.
std::string to_string(const t& r) {
  return "{ frame = " + std::string(r.frame ? "true" : "false") + "; method = " + string_of_method_t(r.m) +
         "; uri = " + r.uri + "; query = [ " + join_pairs(r.query, true) + " ]; content_length = [ " +
         (r.content_length ? std::to_string(*r.content_length) : "") +
         " ]; transfer encoding = " + r.transfer_encoding.value_or("") + "; version = " + r.version +
         "; cookie = [ " + join_pairs(r.cookie, false) + " ]; task = " + r.task.value_or("") +
         "; subtask_of = " + r.subtask_of.value_or("") + "; content-type = " + r.content_type.value_or("") +
         "; host = " + r.host.value_or("") + "; user_agent = " + r.user_agent.value_or("") + " }";
}

namespace {

// The length comes in as a parameter so that both writers can share this list: to_header_list
// passes the stored length, to_wire_string the one derived from the body. The record itself is not
// changed.
std::vector<std::string> header_list(const t& r, std::optional<std::int64_t> length) {
  check(r);
  namespace h = header_names;
  std::vector<std::string> out;
  std::string query = r.query.empty() ? "" : "?" + encode_pairs(r.query);
  // The start line must be the first element, because wire writes the list in order. The query is
  // joined on here since uri holds the path alone.
  out.push_back(string_of_method_t(r.m) + " " + r.uri + query + " HTTP/" + r.version);
  if (!r.cookie.empty()) out.push_back(header_line(h::cookie, encode_pairs(r.cookie)));
  if (r.transfer_encoding) out.push_back(header_line(h::transfer_encoding, *r.transfer_encoding));
  if (r.accept) out.push_back(header_line(h::accept, *r.accept));
  if (length) out.push_back(header_line(h::content_length, std::to_string(*length)));
  if (r.auth) out.push_back(header_line(h::authorization, string_of_authorization(*r.auth)));
  if (r.task) out.push_back(header_line(h::task_id, *r.task));
  if (r.subtask_of) out.push_back(header_line(h::subtask_of, *r.subtask_of));
  if (r.content_type) out.push_back(header_line(h::content_type, *r.content_type));
  if (r.host) out.push_back(header_line(h::host, *r.host));
  if (r.user_agent) out.push_back(header_line(h::user_agent, *r.user_agent));
  out.push_back(header_line(h::connection, r.close ? "close" : "keep-alive"));
  // These lines are appended as they are, with no comparison against the named fields: a "host"
  // entry here is written in addition to the one from r.host.
  for (const auto& [name, value] : r.additional_headers) out.push_back(name + ":" + value);
  return out;
}

}  // namespace

std::vector<std::string> to_header_list(const t& r) { return header_list(r, r.content_length); }

std::string to_wire_string(const t& r) { return wire(r, header_list(r, written_length(r))); }

}  // namespace request

namespace response {

// Nothing is checked at this point; a bad code or message raises only when the response is
// written.
t make(std::string code, std::string message, options o) {
  t r;
  r.version = std::move(o.version);
  r.frame = o.frame;
  r.code = std::move(code);
  r.message = std::move(message);
  r.content_length = o.length;
  r.task = std::move(o.task);
  r.additional_headers = std::move(o.headers);
  r.body = std::move(o.body);
  return r;
}

// The values are positional and follow the field order of response::t, so a field added in the
// middle of that struct shifts them. No length is set here, so no content length line is written,
// while server_error writes one with 0.
t unknown_error() { return t{"1.1", false, "500", "Unknown error message", std::nullopt, std::nullopt, {}, std::nullopt}; }

t server_error() { return t{"1.1", false, "500", "internal error", 0, std::nullopt, {}, std::nullopt}; }

std::string to_string(const t& r) {
  return "{ frame = " + std::string(r.frame ? "true" : "false") + "; version = " + r.version +
         "; code = " + r.code + "; message = " + r.message + "; content_length = " +
         some(r.content_length ? std::optional<std::string>(std::to_string(*r.content_length)) : std::nullopt) +
         "; task = " + some(r.task) + "; additional_headers = [ " + join_pairs(r.additional_headers, true) + " ] }";
}

namespace {

// Unlike a request, a response gets no connection line of its own; one that is needed has to come
// through additional_headers.
std::vector<std::string> header_list(const t& r, std::optional<std::int64_t> length) {
  check(r);
  std::vector<std::string> out{"HTTP/" + r.version + " " + r.code + " " + r.message};
  if (length) out.push_back(header_line(header_names::content_length, std::to_string(*length)));
  if (r.task) out.push_back(header_line(header_names::task_id, *r.task));
  for (const auto& [name, value] : r.additional_headers) out.push_back(name + ":" + value);
  return out;
}

}  // namespace

std::vector<std::string> to_header_list(const t& r) { return header_list(r, r.content_length); }

std::string to_wire_string(const t& r) { return wire(r, header_list(r, written_length(r))); }

}  // namespace response

}  // namespace q4::http
