/*
 * Builds canned response headers, writes them to a descriptor, and converts between wire text and
 * values for URL escapes, query strings, credentials and methods. Each canned header passes its
 * version through status(), which checks it, and output_http adds the line ends later. Query
 * parsing splits on the separators first and decodes afterwards; encode_pairs goes the other way.
 * Apart from the logger, these functions keep nothing between calls, so they need no particular
 * order.
 */
#include "http-svr/http.h"

#include <cstring>

#include "base/percent.h"
#include "http-svr/internal/http_check.h"
#include "http-svr/internal/http_log.h"
#include "stdext/lib/sarn-stdext-base64/base64.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http {

// Initialisation of a function-local static is thread-safe, so the first call may come from any
// thread; init() merely makes it happen early.
const debug::Logger& logger() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("http"));  // outlives exit
  return l;
}

void init() { (void)logger(); }

namespace detail {

void check_value(std::string_view field, std::string_view value, std::string_view what) {
  // The length 3 is needed: built from the literal alone, the view would stop before the NUL and
  // that byte would go unchecked. Spaces pass, as a header value may hold them.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw Invalid_argument(std::string(what) + ": CR, LF or NUL in " + std::string(field));
}

// Spaces separate the fields of a start line, so they are refused too: a version of "1.1 404"
// would give "HTTP/1.1 404 200 OK", which reads as code 404.
void check_start_line_field(std::string_view field, std::string_view value, std::string_view what) {
  for (char c : value)
    if (ascii_space(c) || c == '\0')
      throw Invalid_argument(std::string(what) + ": white space, CR, LF or NUL in " + std::string(field));
}

}  // namespace detail

namespace {

// The status line; `what` names the caller in the refusal of a version that
// would split or end the line.
std::string status(std::string_view what, std::string_view version, std::string_view rest) {
  detail::check_start_line_field("version", version, what);
  return "HTTP/" + std::string(version) + " " + std::string(rest);
}

std::string connection(bool keep_alive) { return keep_alive ? "Connection: keep-alive" : "Connection: close"; }

const char* const kNoCache = "Cache-Control: no-cache, no-store";

lines closing(std::string_view what, std::string_view version, std::string_view rest) {
  return {status(what, version, rest), "Connection: close", kNoCache};
}

// strchr also finds the terminator of its set, so zero is excluded first; otherwise a NUL byte
// would be kept unescaped. "&", "=", "+" and "%" are not in the set, which keeps encoded text
// apart from the separators of encode_pairs.
bool kept_by_urlencode(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("_!$'()*,-.", c) != nullptr);
}

}  // namespace

lines http_200_ok(std::string_view version, bool keep_alive) {
  return {status("Http.http_200_ok", version, "200 OK"), connection(keep_alive), kNoCache};
}

lines http_200_ok_with_content(std::int64_t length, std::string_view version, bool keep_alive) {
  return {status("Http.http_200_ok_with_content", version, "200 OK"), connection(keep_alive),
          "Content-Length: " + std::to_string(length), kNoCache};
}

lines http_302_redirect(std::string_view url, std::string_view version) {
  constexpr std::string_view what = "Http.http_302_redirect";
  // The URL becomes part of the Location line, where a CR LF would start another header line.
  detail::check_value("url", url, what);
  return {status(what, version, "302 Found"), "Connection: close", kNoCache, "Location: " + std::string(url)};
}

lines http_400_badrequest(std::string_view version) {
  return closing("Http.http_400_badrequest", version, "400 Bad Request");
}
lines http_403_forbidden(std::string_view version) { return closing("Http.http_403_forbidden", version, "403 Forbidden"); }
lines http_404_missing(std::string_view version) { return closing("Http.http_404_missing", version, "404 Not Found"); }
lines http_500_internal_server_error(std::string_view version) {
  return closing("Http.http_500_internal_server_error", version, "500 Internal Server Error");
}
lines http_501_method_not_implemented(std::string_view version) {
  return closing("Http.http_501_method_not_implemented", version, "501 Method Not Implemented");
}

void output_http(int fd, const lines& ls) {
  std::string text;
  for (const auto& l : ls) {
    text += l;
    text += "\r\n";
  }
  unixext::really_write_string(fd, text);
}

std::string urlencode(std::string_view s) { return q4::percent_encode(s, kept_by_urlencode, false, true); }

std::string urldecode(std::string_view s) {
  auto decoded = q4::percent_decode(s, true, true);
  // The exception carries the text of this call, so from parse_keyvalpairs it is the single key or
  // value, not the whole query.
  if (!decoded) throw Malformed_url(std::string(s));
  return std::move(*decoded);
}

// Splitting comes before decoding so that an escaped separator stays data: "a=1%262&b" gives ("a",
// "1&2") and ("b", ""). Repeated keys are kept, in order.
pairs parse_keyvalpairs(std::string_view s) {
  pairs out;
  for (const auto& piece : xstringext::string::split('&', s)) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(urldecode(piece), "");
    } else {
      out.emplace_back(urldecode(std::string_view(piece).substr(0, eq)),
                       urldecode(std::string_view(piece).substr(eq + 1)));
    }
  }
  return out;
}

std::pair<std::string, pairs> parse_uri(std::string_view s) {
  auto pieces = xstringext::string::split('?', s);
  if (pieces.size() == 1) return {std::move(pieces[0]), {}};
  if (pieces.size() == 2) return {std::move(pieces[0]), parse_keyvalpairs(pieces[1])};
  // A literal "?" inside a value has to arrive as "%3f", the form urlencode gives it.
  throw Http_parse_failure();
}

// The "=" is written even for an empty value, so ("b", "") becomes "b=", which parse_keyvalpairs
// reads back as the same pair. No pairs give "".
std::string encode_pairs(const pairs& ps) {
  std::string out;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i) out += '&';
    out += urlencode(ps[i].first);
    out += '=';
    out += urlencode(ps[i].second);
  }
  return out;
}

std::vector<char> explode(std::string_view s) { return xstringext::string::explode(s); }
std::string implode(const std::vector<char>& cs) { return xstringext::string::implode(cs); }

authorization authorization_of_string(std::string_view s) {
  constexpr std::string_view kBasic = "Basic ";
  if (s.starts_with(kBasic)) {
    std::string decoded = base64::decode(s.substr(kBasic.size()));
    auto colon = decoded.find(':');
    // Decoded text "u:p:q" gives user "u" and password "p:q". Without a colon, control falls
    // through and the original text is kept, "Basic " included.
    if (colon != std::string::npos) return Basic{decoded.substr(0, colon), decoded.substr(colon + 1)};
  }
  return UnknownAuth{std::string(s)};
}

std::string string_of_authorization(const authorization& a) {
  if (const auto* b = std::get_if<Basic>(&a)) return "Basic " + base64::encode(b->user + ":" + b->password);
  return std::get<UnknownAuth>(a).text;
}

std::string string_of_method_t(const method_t& m) {
  // The case numbers follow the order of alternatives in method_t, so reordering that variant
  // changes the names given here. A new alternative without its own case would reach the default,
  // where std::get throws.
  switch (m.index()) {
    case 0: return "GET";
    case 1: return "POST";
    case 2: return "PUT";
    case 3: return "CONNECT";
    case 4: return "OPTIONS";
    default: return std::get<Unknown>(m).text;
  }
}

// No text is refused: "get" becomes Unknown{"get"}, and string_of_method_t returns it unchanged.
method_t method_t_of_string(std::string_view s) {
  if (s == "GET") return Get{};
  if (s == "POST") return Post{};
  if (s == "PUT") return Put{};
  if (s == "CONNECT") return Connect{};
  if (s == "OPTIONS") return Options{};
  return Unknown{std::string(s)};
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The zero test is needed because strchr would match the terminator of its set. Bytes above
    // 127 are in neither group and are refused.
    if (!alnum && (c == 0 || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) return false;
  }
  return true;
}

}  // namespace q4::http
