// The direct JSON parser: one pass over the text with an explicit stack of
// open containers. Pending values sit on one stack of members, as in the
// full reader's builder; a container's elements follow its own place and are
// moved once into a vector of their exact size when it closes. Every check
// below is at least as strict as the full reader's grammar, so that whatever
// is read here reads the same there.
#include "rpc/src/lib/internal/jsonrpc_direct.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/numbers.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::jsonrpc::direct {
namespace {

using rpc::Value;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that ends a run of plain string text: a quote, a backslash or a
// control byte.
bool ends_run(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The first byte from `p` on that ends a run of plain string text, or `end`.
// Reads only bytes before `end`.
const char* run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned b < 0x20, as a signed comparison of both sides flipped.
    const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(b, flip), _mm_xor_si128(space, flip));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)), control);
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !ends_run(*p)) ++p;
  return p;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    stack_.reserve(std::min<std::size_t>(text.size() / 64 + 16, 1 << 15));
  }

  // The value the text holds, or false to leave the text to the full reader.
  bool run(bool strict) {
    stack_.emplace_back();
    while (true) {
      if (!value()) return false;
      // After a value: close the containers it ends, or go on to the next
      // element of the innermost one.
      while (true) {
        if (open_.empty()) return strict ? (skip_blanks(), p_ == end_) : true;
        skip_blanks();
        if (p_ == end_) return false;
        const bool object = open_.back().object;
        if (*p_ == ',') {
          ++p_;
          if (!element(object)) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        close();
      }
    }
  }

  Value take() { return std::move(stack_.front().second); }

 private:
  struct Open {
    bool object;
    std::size_t mark;  // where its elements start on the stack
  };

  void skip_blanks() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  // The place of the next element: a member with its name, or a new element.
  bool element(bool object) {
    if (!object) {
      stack_.emplace_back();
      return true;
    }
    skip_blanks();
    std::string_view key;
    if (!string(key)) return false;
    skip_blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    stack_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    return true;
  }

  // Reads one value into the place on top of the stack. A container is
  // opened and its first element read; the loop in `run` reads the rest.
  bool value() {
    while (true) {
      skip_blanks();
      if (p_ == end_) return false;
      Value::Variant& v = stack_.back().second.v;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
          ++p_;
          open_.push_back({object, stack_.size()});
          skip_blanks();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            close();
            return true;
          }
          if (!element(object)) return false;
          continue;
        }
        case '"': {
          std::string_view s;
          if (!string(s)) return false;
          v.emplace<std::string>(s);
          return true;
        }
        case 't': return word("true") && (v.emplace<bool>(true), true);
        case 'f': return word("false") && (v.emplace<bool>(false), true);
        case 'n': return word("null");
        default: return number(v);
      }
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // A string at its opening quote: a view of the text when it holds no
  // escape, else of the decoded copy (valid until the next string).
  bool string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    p_ = run_end(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_++ - start));
      return true;
    }
    decoded_.assign(start, p_);
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '"') {
        out = decoded_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        decoded_ += c;
        continue;
      }
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': decoded_ += '"'; break;
        case '\\': decoded_ += '\\'; break;
        case '/': decoded_ += '/'; break;
        case 'b': decoded_ += '\b'; break;
        case 'f': decoded_ += '\f'; break;
        case 'n': decoded_ += '\n'; break;
        case 'r': decoded_ += '\r'; break;
        case 't': decoded_ += '\t'; break;
        default: return false;  // \u escapes and invalid ones
      }
    }
    return false;
  }

  // An integer of at most 18 digits, or a number with a fraction or an
  // exponent whose integer part has at most 18 digits and whose exponent is
  // at most 290 either way: far inside the full reader's limits.
  bool number(Value::Variant& v) {
    const char* start = p_;
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ - digits > 18) return false;
    const char* int_end = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      const char* f = ++p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == f) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* e = p_;
      int exp = 0;
      while (p_ != end_ && is_digit(*p_) && p_ - e < 3) exp = exp * 10 + (*p_++ - '0');
      if (p_ == e || (p_ != end_ && is_digit(*p_)) || exp > 290) return false;
    }
    if (integer) {
      std::int64_t x = 0;
      for (const char* d = digits; d != int_end; ++d) x = x * 10 + (*d - '0');
      v.emplace<std::int64_t>(neg ? -x : x);
      return true;
    }
    const auto d = parse_float(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!d) return false;
    v.emplace<double>(*d);
    return true;
  }

  // Moves the elements of the innermost container into its place.
  void close() {
    const Open o = open_.back();
    open_.pop_back();
    const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(o.mark);
    Value::Variant& v = stack_[o.mark - 1].second.v;
    if (o.object) {
      rpc::Dict members(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
      stack_.erase(first, stack_.end());
      v.emplace<rpc::Dict>(std::move(members));
    } else {
      rpc::Enum elements;
      elements.reserve(static_cast<std::size_t>(stack_.end() - first));
      for (auto it = first; it != stack_.end(); ++it) elements.push_back(std::move(it->second));
      stack_.erase(first, stack_.end());
      v.emplace<rpc::Enum>(std::move(elements));
    }
  }

  const char* p_;
  const char* end_;
  rpc::Dict stack_;  // pending values, the root's place first
  std::vector<Open> open_;
  std::string decoded_;
};

}  // namespace

std::optional<rpc::Value> value(std::string_view text, bool strict) {
  Parser p(text);
  if (!p.run(strict)) return std::nullopt;
  return p.take();
}

}  // namespace q4::jsonrpc::direct
