// XML-RPC text for RPC values, calls and responses.
//
// Writing: compact text without whitespace. Int is written untyped (it reads
// back as a String), Int32 as <i4>; '"', '<', '>' and '&' become entities and
// control bytes other than tab, line feed and carriage return are dropped.
// A Float is written at full precision: "%.16g" when that reads back to the
// same number and "%.17g" otherwise, so every finite double reads back exactly
// (0.1 + 0.2 is 0.30000000000000004, never 0.3); inf, -inf and nan as printf
// spells them.
//
// Reading a <boolean>: "1" and "true" are true, "0" and "false" false; any
// other text raises Parse_error("data(<text>)", "boolean") instead of being
// read as false. A response struct whose Status is "Failure" but which has no
// ErrorDescription is a failure carrying the whole struct, not a success.
//
// Reading: the XML is tokenised by expat into a `Input` of signals (document
// type declaration, element start, element end, merged character data); the
// readers then walk the signals. A syntax error is recorded where expat found
// it and raised as `Xml_error` only when the reader gets there, so text after
// the root element is never looked at. Document type declarations with an
// internal subset (and so every entity declaration) are refused: reaching one
// raises Parse_error("dtd", ...). Values nested deeper than `kMaxDepth` raise
// Parse_error, written once to stderr; tokenising stops a little deeper than
// such values can reach, so a deeply nested document is never read whole.
// Every other failure while reading a value writes one line per enclosing
// value level to stderr.
//
// Without a callback a document is first read straight from the parser's
// events, with no signals in between: a plain document (no attributes,
// comments, CDATA sections, processing instructions or carriage returns; only
// the predefined entities and character references) by the plain scanner
// (xml-scan), which checks what expat checks in it, any other by expat. One that
// this direct reading does not take (any failure, a document type
// declaration, a fault) is read again as above, so outcomes, messages and
// stderr lines are the same either way.
//
// All functions may be called from any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exn.h"
#include "base/growth.h"
#include "base/strings.h"
#include "rpc/src/lib/rpc.h"

namespace q4::xmlrpc {

inline constexpr int kMaxDepth = 256;

enum class Signal { Dtd, Start, End, Data };

// One signal: the local name of an element start or end, or character data.
struct Token {
  Signal kind;
  std::string_view text;
};

// The parser input: every signal of one document, read ahead by expat, each
// charged to the thread's Value_budget as it is made (the makers raise
// Over_budget past it).
class Input {
 public:
  static std::shared_ptr<Input> of_string(std::string_view text);
  // Reads `in` to its end; the caller keeps ownership of the stream.
  static std::shared_ptr<Input> of_channel(std::FILE* in);
  // A new input holding the signals still to come in this one, up to
  // `bytes` of their rendering by debug_input (the last character data cut
  // to fit), and the syntax error that ends them when it is within that.
  // Charges nothing.
  std::shared_ptr<Input> rest(std::size_t bytes) const;

  // The next signal; raises Xml_error at a syntax error or past the end of
  // the input. The text stays valid as long as the input.
  const Token& peek();
  Token next();
  // True when the next signal is a refused document type declaration.
  bool refused_dtd() const;
  // True when nothing but a syntax error or the end of input is left.
  bool at_end() const;

  struct Raw;  // implementation detail
  explicit Input(std::unique_ptr<Raw> raw);
  ~Input();

 private:
  std::unique_ptr<Raw> raw_;
  Token current_{};
};

// A syntax error of the XML parser: Xml.Error(line, column, "message").
class Xml_error : public Exn {
 public:
  Xml_error(std::int64_t line, std::int64_t column, std::string message);
  std::int64_t line() const noexcept;
  std::int64_t column() const noexcept;
  const std::string& message() const noexcept;
};

// Xmlrpc.Parse_error("found", "expected", _). The readers' texts quote at
// most kExcerptBytes of the document's text.
class Parse_error : public Exn {
 public:
  // Keeps `input.rest(kExcerptBytes)`, never `input` itself: the exception
  // may be kept long after the reading (a thread's backtrace table holds up
  // to 100), and must not keep the document's signals alive.
  Parse_error(std::string found, std::string expected, const Input& input);
  const std::string& found() const noexcept;
  const std::string& expected() const noexcept;
  // The input as it stood at the failure: its first kExcerptBytes.
  const std::shared_ptr<Input>& input() const noexcept { return input_; }

 private:
  std::shared_ptr<Input> input_;
};

// Bounds, in bytes, what the readers build on the calling thread while it
// lives: each value's place in its container and its text beyond the short
// ones held in place, the slots of the readers' working stacks, and the full
// reader's signals as they are produced, before any value is read (see
// spend). Past `bytes` the reader stops with Over_budget(bytes). A document
// that one reading gives up on and the next reads again is charged for the
// reading that is kept alone (see Pass). The innermost budget of a thread
// holds; without one nothing is counted.
class Value_budget {
 public:
  explicit Value_budget(std::int64_t bytes);
  ~Value_budget();
  Value_budget(const Value_budget&) = delete;
  Value_budget& operator=(const Value_budget&) = delete;

  // Charges `bytes` to the thread's innermost budget, if any; raises
  // Over_budget past it.
  static void spend(std::size_t bytes);
  // Raises Over_budget when `bytes` more would not fit, charging nothing:
  // memory held only for a moment (a block and its copy while a container
  // moves to a larger one).
  static void hold_briefly(std::size_t bytes);
  // Charges what a string of `length` bytes takes beyond itself
  // (string_heap_bytes).
  static void spend_text(std::size_t length) { spend(string_heap_bytes(length)); }
  // What a growing list leaves behind: the blocks it has moved out of are
  // Freed at once, or may be Kept resident by the allocator (counted as much
  // again as the list's slots).
  enum class Blocks { Freed, Kept };
  // Charges for `n` more elements at the end of `v` (a vector or a string,
  // which keep their block when they shrink): the slots past `high`, the
  // most `v` has held (updated), and the copy held while `v` moves to a
  // larger block.
  template <class V>
  static void grow(const V& v, std::size_t& high, std::size_t n = 1, Blocks left = Blocks::Freed) {
    const Growth g = growth(v, high, n);
    if (g.held > 0) hold_briefly(g.held);
    if (g.new_slots > 0) spend(g.new_slots * (left == Blocks::Kept ? 2 : 1));
  }

  // One reading of a document. What it charges is given back when it ends,
  // unless it was kept: a reading that is given up frees what it built before
  // the next one starts.
  class Pass {
   public:
    Pass();
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    void keep() noexcept { kept_ = true; }

   private:
    Value_budget* budget_;
    std::int64_t left_at_start_;
    bool kept_ = false;
  };

 private:
  std::int64_t limit_;
  std::int64_t left_;
  Value_budget* outer_;
};

// Bytes a byte of a document may build as RPC values: an array element builds
// 80 bytes, 5.4 times the writer's densest element (`<value></value>`).
inline constexpr std::int64_t kValueBytesPerByte = 6;

// What decoding a document of `length` bytes may build: `per_byte` bytes a
// byte and `allowance` (a negative one counts as 0), at most 9e18.
std::int64_t decoding_bytes(std::size_t length, std::int64_t per_byte, std::int64_t allowance);

// Xmlrpc.Over_budget(bytes): reading a document would build more than its
// reader's budget allows.
class Over_budget : public Exn {
 public:
  explicit Over_budget(std::int64_t bytes) : Exn("Xmlrpc.Over_budget", {ExnArg::integer(bytes)}) {}
};

// Called with the member-name path and the value for each value read from a
// typed element, children before their container.
using Callback = std::function<void(const std::vector<std::string>& path, const rpc::Value& v)>;
using Output = std::function<void(std::string_view)>;

// The writer's translation: entities for '"', '<', '>', '&'; control bytes
// other than tab, line feed and carriage return dropped.
std::optional<std::string_view> translate(unsigned char c);

void add_value(const Output& out, const rpc::Value& v);
std::string to_string(const rpc::Value& v);
template <class Empty, class Append>
auto to_a(Empty&& empty, Append&& append, const rpc::Value& v) {
  auto target = empty();
  add_value([&](std::string_view piece) { append(target, piece); }, v);
  return target;
}
std::string string_of_call(const rpc::Call& c);
void add_response(const Output& out, const rpc::Response& r);
std::string string_of_response(const rpc::Response& r);
// Appends the text of string_of_response to `out`.
void append_string_of_response(std::string& out, const rpc::Response& r);
template <class Empty, class Append>
auto a_of_response(Empty&& empty, Append&& append, const rpc::Response& r) {
  auto target = empty();
  add_response([&](std::string_view piece) { append(target, piece); }, r);
  return target;
}

// Readers. Raise Parse_error, Xml_error, Failure("Int64.of_string"),
// Failure("float_of_string") or Not_found (a fault without its members),
// and Over_budget past the thread's Value_budget.
rpc::Value of_string(std::string_view text, const Callback& callback = {});
rpc::Value of_a(const std::function<std::optional<char>()>& next_char, const Callback& callback = {});
rpc::Call call_of_string(std::string_view text, const Callback& callback = {});
rpc::Response response_of_input(Input& in, const Callback& callback = {});
rpc::Response response_of_string(std::string_view text, const Callback& callback = {});
rpc::Response response_of_in_channel(std::FILE* in, const Callback& callback = {});

[[noreturn]] void parse_error(std::string found, std::string expected, Input& in);
// Raises ("open_tag(<found>)", "open_tag(<name>)"), the found name cut to
// kExcerptBytes.
[[noreturn]] void wrong_element(std::string_view found, std::string_view name, Input& in);
// "Error: got '<found>' while '<expected>' was expected when processing '<rest>'\n".
std::string pretty_string_of_error(std::string_view found, std::string_view expected, Input& in);
// The rest of the input rendered as text; consumes it.
std::string debug_input(Input& in);

// True when every byte is a space, tab or line feed.
bool is_empty(std::string_view s);

// ---- The readers' helpers, over one parser input. Each consumes signals of
// `in` and raises Parse_error(found, expected) as listed, and Xml_error when
// it reaches a syntax error or the end of the input. Names they return point
// into `in` and stay valid as long as it.

// Consumes blank character data while the next signal is some.
void skip_empty(Input& in);
// The local name of the next element start, skipping document type
// declarations and blank data. An end raises ("close_tag", "open_tag"),
// other data ("data(<escaped>)", "open_tag").
std::string_view open_tag(Input& in);
// Consumes signals up to the next element end, skipping blank data; the
// end's name is not compared with `name`. A start raises ("open_tag(<found>)",
// "close_tag(<name>)"), other data ("data(<escaped>)", "close_tag(<name>)"),
// a document type declaration ("dtd", "close_tag(<name>)").
void close_tag(Input& in, std::string_view name);
// The character data of the open element, blanks kept; the empty text when
// the element's end follows, which is left for close_tag. A start raises
// ("open_tag(<found>)", "data"), a declaration ("dtd", "data").
std::string_view get_data(Input& in);
// The value of an empty element: "string" and "value" the empty String,
// "struct" an empty Dict, "array" an empty Enum, "nil" Null; any other name
// raises ("empty_<name>", "<name>").
rpc::Value empty_tag(Input& in, std::string_view name);

// Opens the element `name`, runs `f()`, closes the element and gives f's
// result. Another element raises ("open_tag(<found>)", "open_tag(<name>)").
template <class F>
auto map_tag(Input& in, std::string_view name, F&& f) {
  const std::string_view found = open_tag(in);
  if (found != name) wrong_element(found, name, in);
  auto r = f();
  close_tag(in, name);
  return r;
}

// Opens the next element, of any name; its value is empty_tag of the name
// when its end follows at once, else `f(name)` (a Value); then closes it.
template <class F>
rpc::Value map_tags(Input& in, F&& f) {
  const std::string_view name = open_tag(in);
  rpc::Value v = in.peek().kind == Signal::End ? empty_tag(in, name) : f(name);
  close_tag(in, name);
  return v;
}

// A value element: the empty String when empty, a String of its text when
// that is not blank or no element follows it, and otherwise what `f()` reads
// from the element inside it (typed content). Another element raises
// ("open_tag(<found>)", "open_tag(value)"); text beside the typed element
// raises when the value's end is expected.
template <class F>
rpc::Value value(Input& in, F&& f) {
  const std::string_view found = open_tag(in);
  if (found != "value") wrong_element(found, "value", in);
  rpc::Value v;
  const Token& t = in.peek();
  if (t.kind == Signal::End) {
    v = rpc::Value::String({});
  } else if (t.kind == Signal::Data) {
    const std::string_view d = in.next().text;
    if (!is_empty(d) || in.peek().kind != Signal::Start) {
      Value_budget::spend_text(d.size());
      v = rpc::Value::String(std::string(d));
    } else {
      v = f();
    }
  } else {
    v = f();
  }
  close_tag(in, "value");
  return v;
}

// What reading nested values carries from level to level. One per document,
// used by one thread; it refers to the callback, which must outlive it.
struct Accu {
  explicit Accu(const Callback& cb) : callback(cb) {}
  const Callback& callback;
  std::vector<std::string> path;  // member names down to the value being read, outermost first
  int depth = 0;                  // value elements open
  bool too_deep = false;          // the nesting limit was passed (and reported)
  rpc::Dict members;              // scratch: members of the open structs, innermost last
  rpc::Enum elements;             // scratch: elements of the open arrays, innermost last
  std::size_t members_high = 0;   // the most each scratch has held (see Value_budget::grow)
  std::size_t elements_high = 0;
};

// `v`, after passing it to the callback with the current path, if there is one.
rpc::Value make(Accu& accu, rpc::Value v);
// One value element, nested values included, by `value` over `map_tags` over
// `basic_types`. A failure writes one line to stderr per enclosing value
// level ("Characters <line>--<column>: <message>" for Xml_error, else the
// exception's text) and is raised again; a value nested deeper than kMaxDepth
// raises Parse_error("value nested deeper than <kMaxDepth>", "value"),
// written once.
rpc::Value of_xml(Input& in, Accu& accu);
// Value elements up to the next element end, which is left unread (the
// contents of an array's data element); blank data between them is skipped.
rpc::Enum of_xmls(Input& in, Accu& accu);
// Member elements, each a name element and a value element, up to the next
// element end, which is left unread (the contents of a struct); in document
// order, duplicates kept. Each value is read with its name on the path.
rpc::Dict members(Input& in, Accu& accu);
// The contents of the typed element `name`, already opened and not empty, up
// to its end, left unread; passed to `make`. Numbers raise
// Failure("Int64.of_string") or Failure("float_of_string"); an unknown name
// raises ("open_tag(<name>)", "open_tag(int/i8/i4/boolean/double/string/
// dateTime.iso8601/array/struct/nil)").
rpc::Value basic_types(Input& in, Accu& accu, std::string_view name);
// A "params" element holding one "param" with one value: a success carrying
// the struct's Value when its Status is "Success", a failure carrying its
// ErrorDescription when "Failure", else a success carrying the whole value.
rpc::Response response_of_success(Input& in, Accu& accu);
// A "fault" element holding one struct: a failure carrying [String "fault";
// faultCode; faultString]. Another value raises (its XML-RPC text, "fault");
// a missing member raises Not_found.
rpc::Response response_of_fault(Input& in, Accu& accu);

}  // namespace q4::xmlrpc
