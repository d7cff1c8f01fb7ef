// The XML-RPC readers: recursive descent over the input's signals.
#include <cstdio>

#include "base/numbers.h"
#include "base/strings.h"
#include "rpc/src/lib/xmlrpc.h"
#include "rpc/src/lib/xmlrpc_direct.h"

namespace q4::xmlrpc {

using rpc::Kind;
using rpc::Value;

bool is_empty(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n') return false;
  return true;
}

void parse_error(std::string found, std::string expected, Input& in) {
  throw Parse_error(std::move(found), std::move(expected), in.shared_from_this());
}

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

Value* member(Value& v, std::string_view name) {
  for (auto& [k, e] : v.as_dict())
    if (k == name) return &e;
  return nullptr;
}

// The response a params form carries; the answer is moved out of the
// envelope, never copied.
rpc::Response response_of_param(Value v) {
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

std::string data_text(std::string_view d) { return "data(" + escaped(d) + ")"; }

class Reader {
 public:
  Reader(Input& in, const Callback& cb) : in_(in), cb_(cb) {}

  void skip_empty() {
    while (true) {
      const Token& t = in_.peek();
      if (t.kind != Signal::Data || !is_empty(t.text)) return;
      in_.next();
    }
  }

  void skip_dtd() {
    while (in_.peek().kind == Signal::Dtd) {
      if (in_.refused_dtd()) parse_error("dtd", "open_tag", in_);
      in_.next();
    }
  }

  std::string_view open_tag() {
    while (true) {
      if (in_.refused_dtd()) parse_error("dtd", "open_tag", in_);
      Token t = in_.next();
      switch (t.kind) {
        case Signal::Dtd: continue;
        case Signal::Data:
          if (is_empty(t.text)) continue;
          parse_error(data_text(t.text), "open_tag", in_);
        case Signal::Start: return t.text;
        case Signal::End: parse_error("close_tag", "open_tag", in_);
      }
    }
  }

  void close_tag(std::string_view name) {
    while (true) {
      Token t = in_.next();
      switch (t.kind) {
        case Signal::Dtd: parse_error("dtd", close_text(name), in_);
        case Signal::Data:
          if (is_empty(t.text)) continue;
          parse_error(data_text(t.text), close_text(name), in_);
        case Signal::Start: parse_error(open_text(t.text), close_text(name), in_);
        case Signal::End: return;
      }
    }
  }

  std::string_view get_data() {
    const Token& t = in_.peek();
    switch (t.kind) {
      case Signal::Data: return in_.next().text;
      case Signal::End: return {};
      case Signal::Start: parse_error(open_text(t.text), "data", in_);
      case Signal::Dtd: parse_error("dtd", "data", in_);
    }
    return {};
  }

  template <class F>
  auto map_tag(std::string_view name, F&& f) {
    std::string_view found = open_tag();
    if (found != name) parse_error(open_text(found), open_text(name), in_);
    auto r = f();
    close_tag(name);
    return r;
  }

  Value empty_tag(std::string_view name) {
    if (name == "string" || name == "value") return Value::String({});
    if (name == "struct") return Value::Dict({});
    if (name == "array") return Value::Enum({});
    if (name == "nil") return Value::Null();
    parse_error("empty_" + std::string(name), std::string(name), in_);
  }

  // One value element. A failure writes one line per enclosing value level,
  // except the nesting limit, which writes one line in all.
  Value value() {
    Value_budget::spend();
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      try {
        parse_error("value nested deeper than " + std::to_string(kMaxDepth), "value", in_);
      } catch (...) {
        std::fprintf(stderr, "%s\n", current_exn_text().c_str());
        std::fflush(stderr);
        throw;
      }
    }
    try {
      Value v = value_element();
      --depth_;
      return v;
    } catch (const Xml_error& e) {
      std::fprintf(stderr, "Characters %lld--%lld: %s\n", static_cast<long long>(e.line()),
                   static_cast<long long>(e.column()), e.message().c_str());
      std::fflush(stderr);
      throw;
    } catch (...) {
      if (too_deep_) throw;
      std::fprintf(stderr, "%s\n", current_exn_text().c_str());
      std::fflush(stderr);
      throw;
    }
  }

  Value value_element() {
    std::string_view found = open_tag();
    if (found != "value") parse_error(open_text(found), "open_tag(value)", in_);
    Value v;
    const Token& t = in_.peek();
    if (t.kind == Signal::End) {
      v = Value::String({});
    } else if (t.kind == Signal::Data) {
      std::string_view d = in_.next().text;
      if (!is_empty(d) || in_.peek().kind != Signal::Start)
        v = Value::String(std::string(d));
      else
        v = typed();
    } else {
      v = typed();
    }
    close_tag("value");
    return v;
  }

  Value typed() {
    std::string name(open_tag());
    Value v = in_.peek().kind == Signal::End ? empty_tag(name) : basic_type(name);
    close_tag(name);
    return v;
  }

  Value basic_type(const std::string& name) {
    Value v;
    if (name == "int" || name == "i4" || name == "i8") {
      v = Value::Int(int64_of_string(get_data()));
    } else if (name == "boolean") {
      std::string_view d = get_data();
      if (d == "1" || d == "true")
        v = Value::Bool(true);
      else if (d == "0" || d == "false")
        v = Value::Bool(false);
      else
        parse_error(data_text(d), "boolean", in_);
    } else if (name == "double") {
      v = Value::Float(float_of_string(get_data()));
    } else if (name == "string") {
      v = Value::String(std::string(get_data()));
    } else if (name == "dateTime.iso8601") {
      v = Value::DateTime(std::string(get_data()));
    } else if (name == "array") {
      v = map_tag("data", [&] {
        std::size_t mark = elements_.size();
        while (true) {
          skip_empty();
          if (in_.peek().kind == Signal::End) break;
          Value e = value();
          elements_.push_back(std::move(e));
        }
        return Value::Enum(take(elements_, mark));
      });
    } else if (name == "struct") {
      std::size_t mark = members_.size();
      while (true) {
        skip_empty();
        if (in_.peek().kind == Signal::End) break;
        map_tag("member", [&] {
          std::string key(map_tag("name", [&] { return get_data(); }));
          if (cb_) path_.push_back(key);
          Value m = value();
          if (cb_) path_.pop_back();
          members_.emplace_back(std::move(key), std::move(m));
          return 0;
        });
      }
      v = Value::Dict(take(members_, mark));
    } else if (name == "nil") {
      v = Value::Null();
    } else {
      parse_error(open_text(name), "open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/struct/nil)", in_);
    }
    if (cb_) cb_(path_, v);
    return v;
  }

  rpc::Call call() {
    skip_dtd();
    return map_tag("methodCall", [&] {
      std::string name(map_tag("methodName", [&] { return get_data(); }));
      std::vector<Value> params = map_tag("params", [&] {
        std::vector<Value> l;
        while (true) {
          skip_empty();
          if (in_.peek().kind == Signal::End) break;
          l.push_back(map_tag("param", [&] { return value(); }));
        }
        return l;
      });
      return rpc::Call{std::move(name), std::move(params)};
    });
  }

  rpc::Response response() {
    skip_dtd();
    return map_tag("methodResponse", [&] {
      skip_empty();
      const Token& t = in_.peek();
      const char* expected = "open_tag(fault/params)";
      switch (t.kind) {
        case Signal::Start:
          if (t.text == "params") return success_form();
          if (t.text == "fault") return fault_form();
          parse_error(open_text(t.text), expected, in_);
        case Signal::End: parse_error("close_tag", expected, in_);
        case Signal::Data: parse_error(escaped(t.text), expected, in_);
        case Signal::Dtd: parse_error("dtd", expected, in_);
      }
      return rpc::Response{};
    });
  }

  Value top_value() {
    skip_dtd();
    return value();
  }

 private:
  static std::string open_text(std::string_view n) { return "open_tag(" + std::string(n) + ")"; }
  static std::string close_text(std::string_view n) { return "close_tag(" + std::string(n) + ")"; }

  rpc::Response success_form() {
    return response_of_param(map_tag("params", [&] { return map_tag("param", [&] { return value(); }); }));
  }

  rpc::Response fault_form() {
    Value v = map_tag("fault", [&] { return value(); });
    if (!v.is(Kind::Dict)) parse_error(xmlrpc::to_string(v), "fault", in_);
    const Value* code = member(v, "faultCode");
    if (!code) throw Not_found();
    const Value* text = member(v, "faultString");
    if (!text) throw Not_found();
    return rpc::failure(Value::Enum({Value::String("fault"), *code, *text}));
  }

  // The elements above `mark` moved into a vector of their exact size.
  template <class T>
  static std::vector<T> take(std::vector<T>& scratch, std::size_t mark) {
    std::vector<T> out(std::make_move_iterator(scratch.begin() + static_cast<std::ptrdiff_t>(mark)),
                       std::make_move_iterator(scratch.end()));
    scratch.resize(mark);
    return out;
  }

  Input& in_;
  const Callback& cb_;
  // Members and elements of the open structs and arrays, innermost last.
  rpc::Dict members_;
  rpc::Enum elements_;
  std::vector<std::string> path_;
  int depth_ = 0;
  bool too_deep_ = false;  // the nesting limit was passed (and reported)
};

}  // namespace

// Without a callback the direct reader takes the document first; what it
// leaves is read again by the full reader.

Value of_string(std::string_view text, const Callback& callback) {
  if (!callback)
    if (auto v = direct::value(text)) return std::move(*v);
  auto in = Input::of_string(text);
  return Reader(*in, callback).top_value();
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
  return Reader(*in, callback).call();
}

rpc::Response response_of_input(Input& in, const Callback& callback) { return Reader(in, callback).response(); }

namespace {
thread_local Value_budget* innermost_budget = nullptr;
}  // namespace

Value_budget::Value_budget(std::int64_t values) : limit_(values), left_(values), outer_(innermost_budget) {
  innermost_budget = this;
}
Value_budget::~Value_budget() { innermost_budget = outer_; }

void Value_budget::spend() {
  if (Value_budget* b = innermost_budget; b && --b->left_ < 0) throw Too_many_values(b->limit_);
}

rpc::Response response_of_string(std::string_view text, const Callback& callback) {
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
