// The Accept and Authorization header parsers on arbitrary text. Each gives
// a value or raises the project's exceptions. A media range of a quality
// between -1 and 1 prints to a text that reads back to the same range; the
// best match of a content type (from the text before the first line feed)
// is one of the ranges, matches it, and no range goes before it. An
// authorisation prints to a text that reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "http-svr/http.h"

namespace {

namespace accept = q4::http::accept;

void media_ranges(std::string_view header, std::string_view type_text) {
  std::vector<accept::t> ranges;
  try {
    ranges = accept::ts_of_string(header);
  } catch (const q4::Exn&) {
    return;
  }
  for (const auto& r : ranges) {
    if (r.q < -1000 || r.q > 1000) continue;
    accept::t again;
    try {
      again = accept::t_of_string(accept::string_of_t(r));
    } catch (const q4::Exn&) {
      __builtin_trap();
    }
    if (again != r) __builtin_trap();
  }
  const auto slash = type_text.find('/');
  const std::pair<std::string, std::string> type{
      std::string(type_text.substr(0, slash)),
      slash == std::string_view::npos ? std::string() : std::string(type_text.substr(slash + 1))};
  const auto best = accept::preferred_match(type, ranges);
  bool seen = false;
  for (const auto& r : ranges) {
    if (!accept::matches(type, r)) continue;
    if (best && accept::compare(r, *best) < 0) __builtin_trap();
    seen = seen || (best && r == *best);
  }
  if (best.has_value() != seen) __builtin_trap();
}

void authorisation(std::string_view text) {
  q4::http::authorization a;
  try {
    a = q4::http::authorization_of_string(text);
  } catch (const q4::Exn&) {
    return;
  }
  if (q4::http::authorization_of_string(q4::http::string_of_authorization(a)) != a) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view header = nl == std::string_view::npos ? text : text.substr(nl + 1);
  media_ranges(header, nl == std::string_view::npos ? "text/html" : text.substr(0, nl));
  authorisation(text);
  authorisation(header);
  return 0;
}
