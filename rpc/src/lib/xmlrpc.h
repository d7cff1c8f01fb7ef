// XML-RPC text for RPC values, calls and responses.
//
// Writing: compact text without whitespace. Int is written untyped (it reads
// back as a String), Int32 as <i4>, floats as "%.16g" when that reads back to
// the same number and "%.17g" otherwise (inf, -inf, nan as printf spells
// them); '"', '<', '>' and '&' become entities and control bytes other than
// tab, line feed and carriage return are dropped.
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
#include "rpc/src/lib/rpc.h"

namespace q4::xmlrpc {

inline constexpr int kMaxDepth = 256;

enum class Signal { Dtd, Start, End, Data };

// One signal: the local name of an element start or end, or character data.
struct Token {
  Signal kind;
  std::string_view text;
};

// The parser input: every signal of one document, read ahead by expat.
// Always held by a shared_ptr (Parse_error keeps it alive).
class Input : public std::enable_shared_from_this<Input> {
 public:
  static std::shared_ptr<Input> of_string(std::string_view text);
  // Reads `in` to its end; the caller keeps ownership of the stream.
  static std::shared_ptr<Input> of_channel(std::FILE* in);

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

// Xmlrpc.Parse_error("found", "expected", _).
class Parse_error : public Exn {
 public:
  Parse_error(std::string found, std::string expected, std::shared_ptr<Input> input);
  const std::string& found() const noexcept;
  const std::string& expected() const noexcept;
  const std::shared_ptr<Input>& input() const noexcept { return input_; }

 private:
  std::shared_ptr<Input> input_;
};

// Bounds the values the readers build on the calling thread while it lives:
// each value read counts one (the direct path and the full reader count
// alike, so a document read twice counts twice), and the value past
// `values` raises Too_many_values(values). The innermost budget of a thread
// holds; without one nothing is counted.
class Value_budget {
 public:
  explicit Value_budget(std::int64_t values);
  ~Value_budget();
  Value_budget(const Value_budget&) = delete;
  Value_budget& operator=(const Value_budget&) = delete;

  // Counts one value against the thread's innermost budget, if any.
  static void spend();

 private:
  std::int64_t limit_;
  std::int64_t left_;
  Value_budget* outer_;
};

// Xmlrpc.Too_many_values(limit): a document holds more values than its
// reader's budget allows.
class Too_many_values : public Exn {
 public:
  explicit Too_many_values(std::int64_t limit) : Exn("Xmlrpc.Too_many_values", {ExnArg::integer(limit)}) {}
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
// Failure("float_of_string") or Not_found (a fault without its members).
rpc::Value of_string(std::string_view text, const Callback& callback = {});
rpc::Value of_a(const std::function<std::optional<char>()>& next_char, const Callback& callback = {});
rpc::Call call_of_string(std::string_view text, const Callback& callback = {});
rpc::Response response_of_input(Input& in, const Callback& callback = {});
rpc::Response response_of_string(std::string_view text, const Callback& callback = {});
rpc::Response response_of_in_channel(std::FILE* in, const Callback& callback = {});

[[noreturn]] void parse_error(std::string found, std::string expected, Input& in);
// "Error: got '<found>' while '<expected>' was expected when processing '<rest>'\n".
std::string pretty_string_of_error(std::string_view found, std::string_view expected, Input& in);
// The rest of the input rendered as text; consumes it.
std::string debug_input(Input& in);

// True when every byte is a space, tab or line feed.
bool is_empty(std::string_view s);

}  // namespace q4::xmlrpc
