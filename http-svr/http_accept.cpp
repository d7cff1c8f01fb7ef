// Accept media ranges.
#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "http-svr/http.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"

namespace q4::http::accept {
namespace {

std::optional<std::string> part(const std::string& s) {
  // Only a lone "*" is the wildcard; an empty part stays a present, empty name.
  if (s == "*") return std::nullopt;
  return s;
}

// The quality of a "q" value in thousandths, truncated toward zero. A value
// too large for a quality (an infinity, NaN, or beyond 2^53) is refused
// rather than converted.
std::int64_t quality(const std::string& piece, std::string_view value) {
  double q = float_of_string(value) * 1000.0;
  // This must come before the cast, since converting a double outside the integer's range is
  // undefined. As examples, "0.5" gives 500 and "0.1239" gives 123.
  if (!std::isfinite(q) || std::fabs(q) > 9007199254740992.0) throw Parse_failure(piece);
  return static_cast<std::int64_t>(q);
}

}  // namespace

t t_of_string(std::string_view s) {
  auto pieces = xstringext::string::split(';', s);
  auto types = xstringext::string::split('/', pieces[0]);
  if (types.size() != 2) throw Parse_failure(pieces[0]);
  t out{part(types[0]), part(types[1]), 1000};
  if (!out.main_type && out.sub_type) throw Parse_failure(std::string(s));
  bool seen_q = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto eq = pieces[i].find('=');
    if (eq == std::string::npos) throw Parse_failure(pieces[i]);
    if (!seen_q && pieces[i].compare(0, eq, "q") == 0) {
      seen_q = true;
      out.q = quality(pieces[i], std::string_view(pieces[i]).substr(eq + 1));
    }
  }
  return out;
}

std::vector<t> ts_of_string(std::string_view s) {
  std::vector<t> out;
  for (const auto& piece : xstringext::string::split(',', s)) out.push_back(t_of_string(piece));
  return out;
}

std::string string_of_t(const t& x) {
  std::int64_t q = x.q;
  std::string out = x.main_type.value_or("*") + "/" + x.sub_type.value_or("*") + ";q=";
  if (q < 0) out += '-';
  // Negating as unsigned avoids overflow for the lowest int64 value. The sign is written
  // separately because -500 / 1000 would lose it; the result is "-0.500".
  std::uint64_t a = q < 0 ? 0 - static_cast<std::uint64_t>(q) : static_cast<std::uint64_t>(q);
  std::string frac = std::to_string(a % 1000);
  // Zero padding keeps three decimals: 5 gives "0.005", not "0.5".
  out += std::to_string(a / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
  return out;
}

bool matches(const std::pair<std::string, std::string>& content_type, const t& range) {
  if (!range.main_type) return true;
  if (*range.main_type != content_type.first) return false;
  return !range.sub_type || *range.sub_type == content_type.second;
}

// Names are not compared, so "text/html" and "text/plain" of equal quality give 0.
int compare(const t& a, const t& b) {
  if (a.q != b.q) return a.q > b.q ? -1 : 1;
  if (a.main_type.has_value() != b.main_type.has_value()) return a.main_type ? 1 : -1;
  if (a.sub_type.has_value() != b.sub_type.has_value()) return a.sub_type ? 1 : -1;
  return 0;
}

std::optional<t> preferred_match(const std::pair<std::string, std::string>& content_type, const std::vector<t>& ranges) {
  std::vector<t> ok;
  std::copy_if(ranges.begin(), ranges.end(), std::back_inserter(ok),
               [&](const t& r) { return matches(content_type, r); });
  if (ok.empty()) return std::nullopt;
  std::stable_sort(ok.begin(), ok.end(), [](const t& a, const t& b) { return compare(a, b) < 0; });
  return ok.front();
}

}  // namespace q4::http::accept
