// The JSON reader: RapidJSON's SAX parser building values on a flat stack.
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
#include "rpc/src/lib/jsonrpc.h"

namespace q4::jsonrpc {
namespace {

using rpc::Value;

// Numbers arrive as their text: an integer when it is only a sign and digits.
bool is_integer_text(std::string_view s) {
  for (char c : s)
    if (c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

// Digits of a JSON integer (already checked by the parser) to int64.
std::optional<std::int64_t> read_integer(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t x = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (x > (limit - d) / 10) return std::nullopt;
    x = x * 10 + d;
  }
  return neg ? static_cast<std::int64_t>(0 - x) : static_cast<std::int64_t>(x);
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

struct ValueNodes {
  using Node = Value;
  using Member = rpc::Member;
  static Node null() { return Value::Null(); }
  static Node boolean(bool b) { return Value::Bool(b); }
  static Node string(const char* s, std::size_t n) { return Value::String(std::string(s, n)); }
  // Sets `overflow` and gives a placeholder for an integer beyond 64 bits.
  static Node number(std::string_view s, bool& overflow) {
    if (!is_integer_text(s)) return Value::Float(parse_float(s).value_or(0.0));
    if (auto i = read_integer(s)) return Value::Int(*i);
    return big_integer(s, overflow);
  }
  static Node big_integer(std::string_view, bool& overflow) {
    overflow = true;
    return Value::Null();
  }
  static Node array(std::vector<Node>&& l) { return Value::Enum(std::move(l)); }
  static Node object(std::vector<Member>&& l) { return Value::Dict(std::move(l)); }
};

struct JsonNodes {
  using Node = Json;
  using Member = JsonMember;
  static Node null() { return Json{Json::Null{}}; }
  static Node boolean(bool b) { return Json{b}; }
  static Node string(const char* s, std::size_t n) { return Json{std::string(s, n)}; }
  static Node number(std::string_view s, bool& overflow) {
    if (!is_integer_text(s)) return Json{parse_float(s).value_or(0.0)};
    if (auto i = read_integer(s)) return Json{*i};
    return big_integer(s, overflow);
  }
  static Node big_integer(std::string_view s, bool&) { return Json{Json::Intlit{std::string(s)}}; }
  static Node array(std::vector<Node>&& l) { return Json{Json::Array{std::move(l)}}; }
  static Node object(std::vector<Member>&& l) { return Json{Json::Object{std::move(l)}}; }
};

// Pending values and member names live on two flat stacks; a container is
// built with its exact size when it ends.
template <class Nodes>
class Builder {
 public:
  using Node = typename Nodes::Node;
  using Ch = char;

  bool Null() { return push(Nodes::null()); }
  bool Bool(bool b) { return push(Nodes::boolean(b)); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!masked_.empty()) {
      const auto offset = static_cast<std::size_t>(s - base_);
      auto it = std::lower_bound(masked_.begin(), masked_.end(), offset,
                                 [](const Big_literal& l, std::size_t o) { return l.offset < o; });
      if (it != masked_.end() && it->offset == offset)
        return push(Nodes::big_integer(original_.substr(it->offset, it->length), overflow_));
    }
    return push(Nodes::number(std::string_view(s, n), overflow_));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return push(Nodes::string(s, n)); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    keys_.emplace_back(s, n);
    return true;
  }
  bool StartObject() { return enter(); }
  bool StartArray() { return enter(); }
  bool EndObject(rapidjson::SizeType n) {
    std::vector<typename Nodes::Member> members;
    members.reserve(n);
    auto k = keys_.end() - n;
    auto v = values_.end() - n;
    for (rapidjson::SizeType i = 0; i < n; ++i) members.push_back(typename Nodes::Member{std::move(k[i]), std::move(v[i])});
    keys_.erase(k, keys_.end());
    values_.erase(v, values_.end());
    --depth_;
    return push(Nodes::object(std::move(members)));
  }
  bool EndArray(rapidjson::SizeType n) {
    auto v = values_.end() - n;
    std::vector<Node> elements(std::make_move_iterator(v), std::make_move_iterator(values_.end()));
    values_.erase(v, values_.end());
    --depth_;
    return push(Nodes::array(std::move(elements)));
  }

  bool too_deep() const { return too_deep_; }
  bool overflow() const { return overflow_; }
  Node result() { return std::move(values_.back()); }
  // The text being parsed is `base`, a copy of `original` with `literals`
  // masked; numbers found at their offsets are read from `original`.
  void set_masked(const char* base, std::string_view original, std::vector<Big_literal> literals) {
    base_ = base;
    original_ = original;
    masked_ = std::move(literals);
  }

 private:
  bool push(Node&& n) {
    values_.push_back(std::move(n));
    return true;
  }
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  std::vector<Node> values_;
  std::vector<std::string> keys_;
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
  builder.emplace();
  copy.assign(text);
  rapidjson::ParseResult r = parse();
  if (r.Code() == rapidjson::kParseErrorNumberTooBig && !builder->too_deep()) {
    std::vector<Big_literal> literals = big_integer_literals(text);
    if (!literals.empty()) {
      copy.assign(text);
      mask(copy, literals);
      builder.emplace();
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

rpc::Value of_string(std::string_view text, bool strict) { return read<ValueNodes>(text, strict, {}, 1); }

rpc::Value of_a(const std::function<std::optional<char>()>& next_char) {
  std::string buf;
  buf.reserve(2048);
  while (auto c = next_char()) buf += *c;
  return of_string(buf, true);
}

}  // namespace q4::jsonrpc
