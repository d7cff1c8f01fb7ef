// The XML-RPC readers: recursive descent over the input's signals.
#include <algorithm>
#include <cstdio>

#include "base/numbers.h"
#include "base/strings.h"
#include "rpc/src/lib/internal/xmlrpc_direct.h"
#include "rpc/src/lib/xmlrpc.h"

namespace q4::xmlrpc {

using rpc::Kind;
using rpc::Value;

// Only space, tab and newline count as blank, and an empty text is blank too. Expat turns line
// ends into newlines, so a carriage return gets here only when written as a character reference,
// and then it is not blank.
bool is_empty(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n') return false;
  return true;
}

// Always throws. The switches below rely on this: a case that ends in a call to it never runs on
// into the next one.
void parse_error(std::string found, std::string expected, Input& in) {
  throw Parse_error(std::move(found), std::move(expected), in);
}

void wrong_element(std::string_view found, std::string_view name, Input& in) {
  parse_error("open_tag(" + excerpt(found) + ")", "open_tag(" + std::string(name) + ")", in);
}

// Uses the input up: every signal is taken with next, so nothing can be read from `in` afterwards.
// A syntax error counts as the end here, and document types leave no trace in the text.
std::string debug_input(Input& in) {
  std::string out;
  try {
    while (!in.at_end()) {
      Token t = in.next();
      switch (t.kind) {
        case Signal::Start: out.append("<").append(t.text).append(">"); break;
        case Signal::End: out.append("</").append(t.text).append(">"); break;
        case Signal::Data: out.append(t.text); break;
        case Signal::Dtd: break;
      }
    }
  } catch (const Exn&) {
  }
  return out;
}

std::string pretty_string_of_error(std::string_view found, std::string_view expected, Input& in) {
  std::string out = "Error: got '";
  out.append(found).append("' while '").append(expected).append("' was expected when processing '");
  out.append(debug_input(in)).append("'\n");
  return out;
}

namespace {

// The first member of that name wins when there are several. The pointer goes into `v` and is good
// only while `v` keeps its members.
Value* member(Value& v, std::string_view name) {
  for (auto& [k, e] : v.as_dict())
    if (k == name) return &e;
  return nullptr;
}

// The response a params form carries; the answer is moved out of the
// envelope, never copied.
rpc::Response response_of_param(Value v) {
  // {Status: "Success", Value: x} gives success(x), and {Status: "Failure", ErrorDescription: e}
  // gives failure(e). A failure without a description carries the whole struct. Anything else, a
  // success without Value included, is a success with the value as it came.
  if (v.is(Kind::Dict)) {
    const Value* status = member(v, "Status");
    if (status && *status == Value::String("Success")) {
      if (Value* value = member(v, "Value")) return rpc::success(std::move(*value));
    }
    if (status && *status == Value::String("Failure")) {
      if (Value* e = member(v, "ErrorDescription")) return rpc::failure(std::move(*e));
      return rpc::failure(std::move(v));
    }
  }
  return rpc::success(std::move(v));
}

// `d`, its text charged to the budget as a string is about to hold it.
std::string_view charged(std::string_view d) {
  Value_budget::spend_text(d.size());
  return d;
}

// The texts of Parse_error quote at most kExcerptBytes of the document.
std::string data_text(std::string_view d) { return "data(" + escaped(excerpt(d)) + ")"; }
std::string open_text(std::string_view n) { return "open_tag(" + excerpt(n) + ")"; }
std::string close_text(std::string_view n) { return "close_tag(" + excerpt(n) + ")"; }

void skip_dtd(Input& in) {
  while (in.peek().kind == Signal::Dtd) {
    // Asked before next: peek shows a refused document type as an ordinary Dtd signal, and once
    // next has moved on the difference is gone.
    if (in.refused_dtd()) parse_error("dtd", "open_tag", in);
    in.next();
  }
}

// The elements above `mark` moved into a vector of their exact size.
template <class T>
std::vector<T> take(std::vector<T>& scratch, std::size_t mark) {
  // Charged before the vector is allocated, so a list too large for the budget throws first. The
  // resize below keeps the scratch's capacity for the containers that follow.
  Value_budget::spend((scratch.size() - mark) * sizeof(T));
  std::vector<T> out(std::make_move_iterator(scratch.begin() + static_cast<std::ptrdiff_t>(mark)),
                     std::make_move_iterator(scratch.end()));
  scratch.resize(mark);
  return out;
}

rpc::Call call(Input& in, Accu& a) {
  skip_dtd(in);
  return map_tag(in, "methodCall", [&] {
    std::string name(map_tag(in, "methodName", [&] { return get_data(in); }));
    std::vector<Value> params = map_tag(in, "params", [&] {
      std::vector<Value> l;
      while (true) {
        skip_empty(in);
        // The end is only looked at and stays in the input, to close "params". An empty "params"
        // gives an empty list.
        if (in.peek().kind == Signal::End) break;
        l.push_back(map_tag(in, "param", [&] { return of_xml(in, a); }));
      }
      return l;
    });
    return rpc::Call{std::move(name), std::move(params)};
  });
}

rpc::Response response(Input& in, Accu& a) {
  skip_dtd(in);
  return map_tag(in, "methodResponse", [&] {
    skip_empty(in);
    // Peeked, not taken: the function chosen below opens the same element again by its name.
    const Token& t = in.peek();
    const char* expected = "open_tag(fault/params)";
    switch (t.kind) {
      case Signal::Start:
        if (t.text == "params") return response_of_success(in, a);
        if (t.text == "fault") return response_of_fault(in, a);
        parse_error(open_text(t.text), expected, in);
      case Signal::End: parse_error("close_tag", expected, in);
      case Signal::Data: parse_error(escaped(excerpt(t.text)), expected, in);
      case Signal::Dtd: parse_error("dtd", expected, in);
    }
    return rpc::Response{};
  });
}

Value top_value(Input& in, Accu& a) {
  skip_dtd(in);
  return of_xml(in, a);
}

}  // namespace

void skip_empty(Input& in) {
  while (true) {
    const Token& t = in.peek();
    if (t.kind != Signal::Data || !is_empty(t.text)) return;
    in.next();
  }
}

// Skips blank text and accepted document types up to the next start. The name returned points into
// the input's own storage, so it must not outlive `in`.
std::string_view open_tag(Input& in) {
  while (true) {
    if (in.refused_dtd()) parse_error("dtd", "open_tag", in);
    Token t = in.next();
    switch (t.kind) {
      case Signal::Dtd: continue;
      case Signal::Data:
        if (is_empty(t.text)) continue;
        parse_error(data_text(t.text), "open_tag", in);
      case Signal::Start: return t.text;
      case Signal::End: parse_error("close_tag", "open_tag", in);
    }
  }
}

// `name` serves only the error texts. Expat has already matched each end with its start, so the
// first end to arrive is the right one.
void close_tag(Input& in, std::string_view name) {
  while (true) {
    Token t = in.next();
    switch (t.kind) {
      case Signal::Dtd: parse_error("dtd", close_text(name), in);
      case Signal::Data:
        if (is_empty(t.text)) continue;
        parse_error(data_text(t.text), close_text(name), in);
      case Signal::Start: parse_error(open_text(t.text), close_text(name), in);
      case Signal::End: return;
    }
  }
}

// One signal is the whole text, since the input joins neighbouring pieces of data. An element
// without text has no data signal: its end is seen, left in place, and the result is empty.
std::string_view get_data(Input& in) {
  const Token& t = in.peek();
  switch (t.kind) {
    case Signal::Data: return in.next().text;
    case Signal::End: return {};
    case Signal::Start: parse_error(open_text(t.text), "data", in);
    case Signal::Dtd: parse_error("dtd", "data", in);
  }
  return {};
}

// Types that have an empty value get it; an empty number, boolean or date is an error.
Value empty_tag(Input& in, std::string_view name) {
  if (name == "string" || name == "value") return Value::String({});
  if (name == "struct") return Value::Dict({});
  if (name == "array") return Value::Enum({});
  if (name == "nil") return Value::Null();
  parse_error("empty_" + excerpt(name), excerpt(name), in);
}

Value make(Accu& a, Value v) {
  if (a.callback) a.callback(a.path, v);
  return v;
}

// The nesting limit writes one line in all: the levels it unwinds stay quiet.
Value of_xml(Input& in, Accu& a) {
  // A depth of kMaxDepth still reads; the next level throws. The count goes down only on success,
  // which suffices because an exception ends the reading and each document starts with a new Accu.
  if (++a.depth > kMaxDepth) {
    a.too_deep = true;
    try {
      parse_error("value nested deeper than " + std::to_string(kMaxDepth), "value", in);
    } catch (...) {
      std::fprintf(stderr, "%s\n", current_exn_text().c_str());
      std::fflush(stderr);
      throw;
    }
  }
  try {
    Value v = value(in, [&] { return map_tags(in, [&](std::string_view name) { return basic_types(in, a, name); }); });
    --a.depth;
    // Any other error is written once by each level it passes: a bad integer three values deep
    // gives three lines.
    return v;
  } catch (const Xml_error& e) {
    std::fprintf(stderr, "Characters %lld--%lld: %s\n", static_cast<long long>(e.line()),
                 static_cast<long long>(e.column()), e.message().c_str());
    std::fflush(stderr);
    throw;
  } catch (...) {
    if (a.too_deep) throw;
    std::fprintf(stderr, "%s\n", current_exn_text().c_str());
    std::fflush(stderr);
    throw;
  }
}

rpc::Enum of_xmls(Input& in, Accu& a) {
  // All open arrays share one scratch stack. With two elements read, a nested array marks 2,
  // pushes its three to reach 5, takes them back down to 2, and is then pushed as the third
  // element here.
  const std::size_t mark = a.elements.size();
  while (true) {
    skip_empty(in);
    if (in.peek().kind == Signal::End) break;
    // Read completely before the push, so that whatever nested arrays put on the stack is gone
    // again and the elements stay in order.
    Value e = of_xml(in, a);
    Value_budget::grow(a.elements, a.elements_high, 1, Value_budget::Blocks::Kept);
    a.elements.push_back(std::move(e));
  }
  return take(a.elements, mark);
}

rpc::Dict members(Input& in, Accu& a) {
  // Works like of_xmls, with pairs of name and value on a stack of their own. Repeated names are
  // all kept, in document order.
  const std::size_t mark = a.members.size();
  while (true) {
    skip_empty(in);
    if (in.peek().kind == Signal::End) break;
    map_tag(in, "member", [&] {
      std::string key(charged(map_tag(in, "name", [&] { return get_data(in); })));
      // The path is kept only for a callback, which must see this name while the values below it
      // are made.
      if (a.callback) a.path.push_back(key);
      Value m = of_xml(in, a);
      if (a.callback) a.path.pop_back();
      Value_budget::grow(a.members, a.members_high, 1, Value_budget::Blocks::Kept);
      a.members.emplace_back(std::move(key), std::move(m));
      return 0;
    });
  }
  return take(a.members, mark);
}

Value basic_types(Input& in, Accu& a, std::string_view name) {
  Value v;
  if (name == "int" || name == "i4" || name == "i8") {
    v = Value::Int(int64_of_string(get_data(in)));
  } else if (name == "boolean") {
    // Compared exactly: blanks around the digit or word are not trimmed, so " 1" is refused.
    const std::string_view d = get_data(in);
    if (d == "1" || d == "true")
      v = Value::Bool(true);
    else if (d == "0" || d == "false")
      v = Value::Bool(false);
    else
      parse_error(data_text(d), "boolean", in);
  } else if (name == "double") {
    v = Value::Float(float_of_string(get_data(in)));
  } else if (name == "string") {
    v = Value::String(std::string(charged(get_data(in))));
  } else if (name == "dateTime.iso8601") {
    v = Value::DateTime(std::string(charged(get_data(in))));
  } else if (name == "array") {
    v = Value::Enum(map_tag(in, "data", [&] { return of_xmls(in, a); }));
  } else if (name == "struct") {
    v = Value::Dict(members(in, a));
  } else if (name == "nil") {
    // Reads nothing; any content is left for the closing of the element to skip or refuse.
    v = Value::Null();
  } else {
    parse_error(open_text(name), "open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/struct/nil)", in);
  }
  return make(a, std::move(v));
}

rpc::Response response_of_success(Input& in, Accu& a) {
  return response_of_param(map_tag(in, "params", [&] { return map_tag(in, "param", [&] { return of_xml(in, a); }); }));
}

rpc::Response response_of_fault(Input& in, Accu& a) {
  Value v = map_tag(in, "fault", [&] { return of_xml(in, a); });
  if (!v.is(Kind::Dict)) {
    // Its text, written no further than the excerpt needs.
    std::string text;
    add_value(
        [&](std::string_view piece) {
          // Keeps one byte more than an excerpt quotes. At kExcerptBytes there is room for one
          // more; beyond that the test stops the append, which also keeps the subtraction from
          // wrapping below zero.
          if (text.size() <= kExcerptBytes) text.append(piece.substr(0, kExcerptBytes + 1 - text.size()));
        },
        v);
    parse_error(excerpt(text), "fault", in);
  }
  const Value* code = member(v, "faultCode");
  if (!code) throw Not_found();
  const Value* text = member(v, "faultString");
  if (!text) throw Not_found();
  // A fault becomes the list "fault", code, text, with code and text of whatever kind they came.
  return rpc::failure(Value::Enum({Value::String("fault"), *code, *text}));
}

// Without a callback the direct reader takes the document first; what it
// leaves is read again by the full reader.

Value of_string(std::string_view text, const Callback& callback) {
  if (!callback)
    if (auto v = direct::value(text)) return std::move(*v);
  // Must live until the value is built, because the signals' texts point into it. Errors are
  // reported from this reading, as the direct reader just gives no value; running out of budget
  // there is thrown and ends the call at once.
  auto in = Input::of_string(text);
  Accu a(callback);
  return top_value(*in, a);
}

Value of_a(const std::function<std::optional<char>()>& next_char, const Callback& callback) {
  std::string text;
  while (auto c = next_char()) text += *c;
  return of_string(text, callback);
}

rpc::Call call_of_string(std::string_view text, const Callback& callback) {
  if (!callback)
    if (auto c = direct::call(text)) return std::move(*c);
  auto in = Input::of_string(text);
  Accu a(callback);
  return call(*in, a);
}

// Works on signals already made, so the direct reader has no part here.
rpc::Response response_of_input(Input& in, const Callback& callback) {
  Accu a(callback);
  return response(in, a);
}

namespace {
// The budgets of a thread form a chain through outer_. Only the innermost is charged, and they
// must end in reverse order on the thread that made them.
thread_local Value_budget* innermost_budget = nullptr;
}  // namespace

std::int64_t decoding_bytes(std::size_t length, std::int64_t per_byte, std::int64_t allowance) {
  // Computed in double because the product may exceed 64 bits: 4e9 per byte times 4e9 bytes is
  // 1.6e19, cut to 9.0e18, which still fits the cast. A negative allowance counts as zero.
  const double bytes = static_cast<double>(per_byte) * static_cast<double>(length) +
                       static_cast<double>(std::max<std::int64_t>(allowance, 0));
  return static_cast<std::int64_t>(std::min(bytes, 9.0e18));
}

Value_budget::Value_budget(std::int64_t bytes) : limit_(bytes), left_(bytes), outer_(innermost_budget) {
  innermost_budget = this;
}
Value_budget::~Value_budget() { innermost_budget = outer_; }

void Value_budget::spend(std::size_t bytes) {
  Value_budget* b = innermost_budget;
  if (!b) return;
  // With a limit of 100, spending 60 leaves 40 and spending 50 more throws; reaching exactly zero
  // is allowed. The balance stays negative after the throw unless a Pass puts it back.
  b->left_ -= static_cast<std::int64_t>(bytes);
  if (b->left_ < 0) throw Over_budget(b->limit_);
}

// Only checks that the bytes would fit; nothing is deducted.
void Value_budget::hold_briefly(std::size_t bytes) {
  if (Value_budget* b = innermost_budget; b && b->left_ < static_cast<std::int64_t>(bytes)) throw Over_budget(b->limit_);
}

// left_at_start_ is read through budget_, so budget_ has to be declared first in the class.
Value_budget::Pass::Pass() : budget_(innermost_budget), left_at_start_(budget_ ? budget_->left_ : 0) {}
Value_budget::Pass::~Pass() {
  // Also runs when an exception leaves the pass. If 1000 were left and a reading given up spent
  // 300, the next one starts from 1000 again.
  if (budget_ && !kept_) budget_->left_ = left_at_start_;
}

rpc::Response response_of_string(std::string_view text, const Callback& callback) {
  // Gives a value only for the params form; a fault comes back empty and goes to the full reader.
  // Both ways use response_of_param, so Status is treated alike.
  if (!callback)
    if (auto v = direct::response_param(text)) return response_of_param(std::move(*v));
  auto in = Input::of_string(text);
  return response_of_input(*in, callback);
}

rpc::Response response_of_in_channel(std::FILE* in, const Callback& callback) {
  auto input = Input::of_channel(in);
  return response_of_input(*input, callback);
}

}  // namespace q4::xmlrpc
