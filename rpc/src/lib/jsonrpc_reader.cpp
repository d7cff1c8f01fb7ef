// The JSON reader: RapidJSON's SAX parser building values on a flat stack.
// Values of the usual shapes are read first by the direct parser
// (jsonrpc_direct.h); RapidJSON reads the rest, reports every error, and
// reads every JSON tree.
//
// With SSE2 the parser skips blanks and scans strings 16 bytes at a time,
// reading whole aligned blocks: the text it parses is given 16 bytes of room
// after its end.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "rpc/src/lib/internal/jsonrpc_direct.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::jsonrpc {
namespace {

using rpc::Value;

// Numbers arrive as their text, already checked by the parser.
enum class Number { Int, Float, Big };

// An integer (a sign and digits only) within the signed 64-bit range goes
// to `out`; any other number text is a float, or an integer beyond 64 bits.
Number read_number(std::string_view s, std::int64_t& out) {
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t x = 0;
  bool big = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (d > 9) return Number::Float;
    // Eighteen digits never overflow.
    if (i >= 18 && !big && x > (limit - d) / 10) big = true;
    x = x * 10 + d;
  }
  if (big) return Number::Big;
  out = neg ? static_cast<std::int64_t>(0 - x) : static_cast<std::int64_t>(x);
  return Number::Int;
}

bool is_integer_text(std::string_view s) {
  for (char c : s)
    if (c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

// Integer literals of 20 digits or more (every one beyond 64 bits), found
// outside strings. The parser refuses those too long for a double (about 309
// digits) as "too big"; the reader masks them all and reads them itself.
struct Big_literal {
  std::size_t offset;
  std::size_t length;
};

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

std::vector<Big_literal> big_integer_literals(std::string_view text) {
  std::vector<Big_literal> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!is_number_char(c)) continue;
    std::size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    std::string_view digits = text.substr(i, end - i);
    if (digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.size() >= 20 && digits[0] != '0' && is_integer_text(digits) && digits.find('-') == std::string_view::npos)
      out.push_back({i, end - i});
    i = end - 1;
  }
  return out;
}

// Each literal replaced by "0" and blanks, so that every offset stays put.
void mask(std::string& copy, const std::vector<Big_literal>& literals) {
  for (const auto& l : literals) {
    copy[l.offset] = '0';
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(l.offset + 1), l.length - 1, ' ');
  }
}

// How each tree is filled: a node starts as null and is set at most once.
struct ValueNodes {
  using Node = Value;
  using Member = rpc::Member;
  static void key(std::vector<Member>& stack, const char* s, std::size_t len) {
    stack.emplace_back(std::piecewise_construct, std::forward_as_tuple(s, len), std::forward_as_tuple());
  }
  static void boolean(Node& n, bool b) { n.v.emplace<bool>(b); }
  static void string(Node& n, const char* s, std::size_t len) { n.v.emplace<std::string>(s, len); }
  static void integer(Node& n, std::int64_t i) { n.v.emplace<std::int64_t>(i); }
  static void real(Node& n, double d) { n.v.emplace<double>(d); }
  // An integer beyond 64 bits fails the whole read once the text parsed
  // (true); it is left null.
  static bool big_integer(Node&, std::string_view) { return true; }
  static void array(Node& n, std::vector<Node>&& l) { n.v.emplace<rpc::Enum>(std::move(l)); }
  static void object(Node& n, std::vector<Member>&& l) { n.v.emplace<rpc::Dict>(std::move(l)); }
};

struct JsonNodes {
  using Node = Json;
  using Member = JsonMember;
  static void key(std::vector<Member>& stack, const char* s, std::size_t len) {
    stack.push_back(JsonMember{std::string(s, len), Json{}});
  }
  static void boolean(Node& n, bool b) { n.v = b; }
  static void string(Node& n, const char* s, std::size_t len) { n.v.emplace<std::string>(s, len); }
  static void integer(Node& n, std::int64_t i) { n.v = i; }
  static void real(Node& n, double d) { n.v = d; }
  static bool big_integer(Node& n, std::string_view s) {
    n.v = Json::Intlit{std::string(s)};
    return false;
  }
  static void array(Node& n, std::vector<Node>&& l) { n.v = Json::Array{std::move(l)}; }
  static void object(Node& n, std::vector<Member>&& l) { n.v = Json::Object{std::move(l)}; }
};

// Pending values sit on one stack of members, an array element with an empty
// key. A value is built in its place on the stack: the member whose key was
// just read, or a new element. A container takes its place when it starts,
// its elements follow it, and when it ends they are moved once into a vector
// of their exact size, which is put in that place.
template <class Nodes>
class Builder {
 public:
  using Node = typename Nodes::Node;
  using Member = typename Nodes::Member;
  using Ch = char;

  explicit Builder(std::size_t reserve) { stack_.reserve(reserve); }

  bool Null() {
    place();
    return true;
  }
  bool Bool(bool b) {
    Nodes::boolean(place(), b);
    return true;
  }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Node& node = place();
    if (!masked_.empty()) {
      const auto offset = static_cast<std::size_t>(s - base_);
      auto it = std::lower_bound(masked_.begin(), masked_.end(), offset,
                                 [](const Big_literal& l, std::size_t o) { return l.offset < o; });
      if (it != masked_.end() && it->offset == offset) {
        big(node, original_.substr(it->offset, it->length));
        return true;
      }
    }
    const std::string_view text(s, n);
    std::int64_t i = 0;
    switch (read_number(text, i)) {
      case Number::Int: Nodes::integer(node, i); break;
      case Number::Float: Nodes::real(node, parse_float(text).value_or(0.0)); break;
      case Number::Big: big(node, text); break;
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Nodes::string(place(), s, n);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    Nodes::key(stack_, s, n);
    keyed_ = true;
    return true;
  }
  bool StartObject() { return enter(); }
  bool StartArray() { return enter(); }
  bool EndObject(rapidjson::SizeType n) {
    const auto first = stack_.end() - n;
    std::vector<Member> members(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first, stack_.end());
    --depth_;
    Nodes::object(stack_.back().second, std::move(members));
    return true;
  }
  bool EndArray(rapidjson::SizeType n) {
    const auto first = stack_.end() - n;
    std::vector<Node> elements;
    elements.reserve(n);
    for (auto it = first; it != stack_.end(); ++it) elements.push_back(std::move(it->second));
    stack_.erase(first, stack_.end());
    --depth_;
    Nodes::array(stack_.back().second, std::move(elements));
    return true;
  }

  bool too_deep() const { return too_deep_; }
  bool overflow() const { return overflow_; }
  Node result() { return std::move(stack_.back().second); }
  // The text being parsed is `base`, a copy of `original` with `literals`
  // masked; numbers found at their offsets are read from `original`.
  void set_masked(const char* base, std::string_view original, std::vector<Big_literal> literals) {
    base_ = base;
    original_ = original;
    masked_ = std::move(literals);
  }

 private:
  // The node the next value is built in.
  Node& place() {
    if (keyed_) {
      keyed_ = false;
      return stack_.back().second;
    }
    return stack_.emplace_back().second;
  }
  void big(Node& n, std::string_view digits) {
    if (Nodes::big_integer(n, digits)) overflow_ = true;
  }
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    place();
    return true;
  }

  std::vector<Member> stack_;
  bool keyed_ = false;  // the last member on the stack waits for its value
  int depth_ = 0;
  bool too_deep_ = false;
  bool overflow_ = false;
  const char* base_ = nullptr;
  std::string_view original_;
  std::vector<Big_literal> masked_;
};

[[noreturn]] void parse_error(std::string_view text, std::size_t offset, std::string_view what, std::string_view file,
                              int line) {
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  std::string msg;
  if (!file.empty()) msg.append(file).append(", ");
  msg += "line " + std::to_string(line) + ", byte " + std::to_string(offset) + ": ";
  msg.append(what);
  throw Json_parse_error(std::move(msg));
}

template <class Nodes>
typename Nodes::Node read(std::string_view text, bool strict, std::string_view file, int line) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) throw Json_parse_error("Blank input data");
  // In-situ parsing decodes strings inside a private copy of the text and
  // never uses the parser's own stack.
  constexpr unsigned kCommon = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag |
                               rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  std::optional<Builder<Nodes>> builder;
  std::string copy;
  std::optional<rapidjson::InsituStringStream> in;
  auto parse = [&] {
    in.emplace(copy.data());
    rapidjson::Reader reader;
    return strict ? reader.Parse<kCommon>(*in, *builder)
                  : reader.Parse<kCommon | rapidjson::kParseStopWhenDoneFlag>(*in, *builder);
  };
  // Room for the values pending at once in typical documents, so that the
  // stack seldom grows.
  const std::size_t reserve = std::min<std::size_t>(text.size() / 64 + 16, 1 << 15);
  builder.emplace(reserve);
  copy.reserve(text.size() + 16);
  copy.assign(text);
  rapidjson::ParseResult r = parse();
  if (r.Code() == rapidjson::kParseErrorNumberTooBig && !builder->too_deep()) {
    std::vector<Big_literal> literals = big_integer_literals(text);
    if (!literals.empty()) {
      copy.assign(text);
      mask(copy, literals);
      builder.emplace(reserve);
      builder->set_masked(copy.data(), text, std::move(literals));
      r = parse();
    }
  }
  if (builder->too_deep())
    parse_error(text, r.Offset(), "nesting deeper than " + std::to_string(kMaxDepth) + " levels", file, line);
  if (r.IsError()) parse_error(text, r.Offset(), rapidjson::GetParseError_En(r.Code()), file, line);
  // The stream ends at a NUL byte; in strict mode nothing may stand behind one.
  if (strict && in->Tell() != text.size()) parse_error(text, in->Tell(), "Unexpected data after the value", file, line);
  if (builder->overflow()) throw Failure("Int64.of_string");
  return builder->result();
}

}  // namespace

Json from_string(std::string_view text, bool strict, std::string_view file, int line) {
  return read<JsonNodes>(text, strict, file, line);
}

// Text of the common shapes is read directly; RapidJSON reads the rest and
// reports every error.
rpc::Value of_string(std::string_view text, bool strict) {
  if (auto v = direct::value(text, strict)) return std::move(*v);
  return read<ValueNodes>(text, strict, {}, 1);
}

rpc::Value of_a(const std::function<std::optional<char>()>& next_char) {
  std::string buf;
  buf.reserve(2048);
  while (auto c = next_char()) buf += *c;
  return of_string(buf, true);
}

}  // namespace q4::jsonrpc
