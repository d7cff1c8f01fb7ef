/*
 * Rewrites URLs for display by cutting out user information and replacing query and fragment
 * values with marks. A text that reads as a URL goes through shown_url, which trusts its
 * delimiters and handles authority, query and fragment separately. A refused text goes through
 * shown_refused_url, which cuts to the last "@" wherever it stands and hides more. The functions
 * share no state and build new strings from views of their input.
 */
#include "base/shown_url.h"

#include <algorithm>

#include "base/percent.h"

namespace q4 {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes only to learn whether the escapes are well formed; the decoded bytes are dropped.
std::string_view mark(std::string_view value, bool keep_short) {
  return percent_decode(value, false, keep_short) ? kHiddenMark : kBadEscapeMark;
}

}  // namespace

std::optional<std::size_t> url_scheme_colon(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return colon;
}

std::string url_without_userinfo(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto start = sep + 3;
  // Bounding the search keeps an "@" in the path or query from counting, and taking the last one
  // within the authority removes a password that itself holds a raw "@".
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string url_without_anything_to_last_at(std::string_view url) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // What stays in front of the cut: the text up to a "://" before the "@";
  // else a scheme's ":" and the slashes or backslashes behind it; else
  // nothing, since a mistyped "//" must not leave the password in the text.
  std::size_t keep = 0;
  if (const auto sep = url.find("://"); sep != std::string_view::npos && sep + 3 <= at) {
    keep = sep + 3;
  } else if (const auto colon = url_scheme_colon(url); colon && *colon < at) {
    // For "http:/u:p@h" this keeps "http:/" and the result is "http:/h".
    keep = *colon + 1;
    while (keep < at && (url[keep] == '/' || url[keep] == '\\')) ++keep;
  }
  return std::string(url.substr(0, keep)) + std::string(url.substr(at + 1));
}

std::string shown_query(std::string_view query, bool keep_short) {
  std::string out;
  for (std::size_t start = 0;;) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      out += piece.substr(0, eq + 1);
      if (eq + 1 < piece.size()) out += mark(piece.substr(eq + 1), keep_short);
    } else if (!piece.empty()) {
      out += mark(piece, keep_short);
    }
    // Testing for the end after the piece is written lets a trailing "&" survive: "a=1&" runs once
    // more on an empty piece and gives "a=<hidden>&".
    if (end == query.size()) return out;
    out += '&';
    start = end + 1;
  }
}

std::string shown_url(std::string_view url) {
  const auto rest = std::min(url.find_first_of("?#"), url.size());
  std::string out = url_without_userinfo(url.substr(0, rest));
  // Searching from `rest` means that a "#" found first leaves no query, and a "?" behind it
  // belongs to the fragment.
  const auto hash = std::min(url.find('#', rest), url.size());
  if (rest < hash) out += "?" + shown_query(url.substr(rest + 1, hash - rest - 1), false);
  if (hash < url.size()) {
    out += '#';
    if (hash + 1 < url.size()) out += mark(url.substr(hash + 1), false);
  }
  return out;
}

std::string shown_refused_url(std::string_view text) {
  const std::string kept = url_without_anything_to_last_at(text);
  const auto query = text.find_first_of("?#");
  if (const auto at = text.rfind('@'); at != std::string_view::npos && query < at) {
    // That "@" ends a password holding a raw "?" or "#", or stands in the
    // query: what follows it may be either, and is not shown.
    return kept.substr(0, kept.size() - (text.size() - at - 1)) + std::string(kHiddenMark);
  }
  const auto cut = kept.find_first_of("?#");
  if (cut == std::string::npos || cut + 1 == kept.size()) return kept;
  return kept.substr(0, cut + 1) + std::string(kHiddenMark);
}

}  // namespace q4
