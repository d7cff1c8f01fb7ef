// The XML-RPC writer and the codec's exceptions.
#include "rpc/src/lib/xmlrpc.h"

#include <charconv>
#include <cmath>

#include "base/numbers.h"
#include "rpc/src/lib/internals.h"

namespace q4::xmlrpc {

using rpc::Kind;
using rpc::Value;

// The argument order is a contract with line(), column() and message(), which read args() back by
// index and by type. Reordering the list without changing them would make std::get throw or return
// the wrong number.
Xml_error::Xml_error(std::int64_t line, std::int64_t column, std::string message)
    : Exn("Xml.Error", {ExnArg::integer(line), ExnArg::integer(column), ExnArg::text(std::move(message))}) {}
std::int64_t Xml_error::line() const noexcept { return std::get<std::int64_t>(args()[0].value); }
std::int64_t Xml_error::column() const noexcept { return std::get<std::int64_t>(args()[1].value); }
const std::string& Xml_error::message() const noexcept { return std::get<std::string>(args()[2].value); }

// The argument list carries only an opaque placeholder in third place; the excerpt itself lives in
// input_. found() and expected() depend on the first two positions.
Parse_error::Parse_error(std::string found, std::string expected, const Input& input)
    : Exn("Xmlrpc.Parse_error", {ExnArg::text(std::move(found)), ExnArg::text(std::move(expected)), ExnArg::opaque()}),
      input_(input.rest(kExcerptBytes)) {}
const std::string& Parse_error::found() const noexcept { return std::get<std::string>(args()[0].value); }
const std::string& Parse_error::expected() const noexcept { return std::get<std::string>(args()[1].value); }

// Three outcomes: no value means the byte stays as it is, an empty text means it is dropped, and
// any other text replaces it. Bytes from 0x80 up stay, so multi-byte UTF-8 passes through whole.
std::optional<std::string_view> translate(unsigned char c) {
  switch (c) {
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\t':
    case '\n':
    case '\r': return std::nullopt;
    default: return c < 0x20 ? std::optional<std::string_view>("") : std::nullopt;
  }
}

namespace {

// A byte table of `translate`, so the scan for bytes to replace is one load each.
struct Table {
  // True exactly where `translate` returns a value. StringOut::escaped dereferences that result
  // unchecked, so a change to either must be made in both.
  bool special[256];
  constexpr Table() : special() {
    for (int c = 0; c < 0x20; ++c) special[c] = c != '\t' && c != '\n' && c != '\r';
    special[static_cast<unsigned char>('"')] = special[static_cast<unsigned char>('<')] = true;
    special[static_cast<unsigned char>('>')] = special[static_cast<unsigned char>('&')] = true;
  }
};
constexpr Table kTable;

std::optional<std::string_view> fast_translate(unsigned char c) {
  if (!kTable.special[c]) return std::nullopt;
  return translate(c);
}

// Appends to one growing text.
struct StringOut {
  std::string& s;
  void operator()(std::string_view piece) { s.append(piece); }
  // Copies unchanged bytes in runs, with `run` marking the first byte not yet copied. For "a<b" it
  // appends "a", then "&lt;", then "b". A dropped control byte appends nothing, but `run` still
  // steps past it.
  void escaped(std::string_view t) {
    const char* run = t.data();
    const char* const end = run + t.size();
    for (const char* p = run; p < end; ++p) {
      if (!kTable.special[static_cast<unsigned char>(*p)]) continue;
      s.append(run, static_cast<std::size_t>(p - run));
      s.append(*translate(static_cast<unsigned char>(*p)));
      run = p + 1;
    }
    // The tail after the last special byte, or the whole text when there was none.
    s.append(run, static_cast<std::size_t>(end - run));
  }
};

// Hands each piece to an output function.
struct FnOut {
  // Held by reference, so the output function must outlive this object.
  const Output& f;
  void operator()(std::string_view piece) { f(piece); }
  // Text with nothing to replace is handed on as the caller's own view. Otherwise the piece points
  // into a temporary that dies on return, so `f` must copy whatever it keeps.
  void escaped(std::string_view t) {
    if (!internals::needs_encoding(fast_translate, t)) {
      f(t);
      return;
    }
    std::string tmp;
    internals::encode_into(tmp, fast_translate, t);
    f(tmp);
  }
};

std::string float_text(double d) {
  std::string s = format_g(d, 16);
  // NaN never equals itself, so without the finite check it would always be formatted a second
  // time.
  if (std::isfinite(d) && parse_float(s) != d) s = format_g(d, 17);
  return s;
}

template <class Out>
void write_int(Out& out, std::int64_t i) {
  // The longest text, that of the smallest int64, is 20 characters, so the conversion cannot run
  // out of room and its error code can be ignored.
  char buf[24];
  auto [e, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out(std::string_view(buf, static_cast<std::size_t>(e - buf)));
}

// Recurses into containers, writing children between their parent's tags. Strings, dates and
// member names go through escaped(), while markup and numbers go out as they are; sending markup
// through escaped() would turn its brackets into entities.
template <class Out>
void write_value(Out& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out("<value><nil/></value>"); break;
    case Kind::Int:
      out("<value>");
      write_int(out, v.as_int());
      out("</value>");
      break;
    case Kind::Int32:
      out("<value><i4>");
      write_int(out, v.as_int32());
      out("</i4></value>");
      break;
    case Kind::Bool: out(v.as_bool() ? "<value><boolean>1</boolean></value>" : "<value><boolean>0</boolean></value>"); break;
    case Kind::Float:
      out("<value><double>");
      out(float_text(v.as_float()));
      out("</double></value>");
      break;
    case Kind::String:
      out("<value>");
      out.escaped(v.as_string());
      out("</value>");
      break;
    case Kind::DateTime:
      out("<value><dateTime.iso8601>");
      out.escaped(v.as_datetime());
      out("</dateTime.iso8601></value>");
      break;
    case Kind::Enum:
      out("<value><array><data>");
      for (const auto& e : v.as_enum()) write_value(out, e);
      out("</data></array></value>");
      break;
    case Kind::Dict:
      out("<value><struct>");
      // Entries are written in the container's own order, with no sorting or merging of equal
      // names.
      for (const auto& [k, e] : v.as_dict()) {
        out("<member><name>");
        out.escaped(k);
        out("</name>");
        write_value(out, e);
        out("</member>");
      }
      out("</struct></value>");
      break;
  }
}

// A failure is also written as an ordinary param whose struct has Status "Failure", not as a fault
// element.
template <class Out>
void write_response(Out& out, const rpc::Response& r) {
  out("<?xml version=\"1.0\"?><methodResponse><params><param>");
  // Both texts stop inside an open second member, just after its name. The contents then supply
  // that member's value, and the closing tags below serve either case.
  out(r.success ? "<value><struct><member><name>Status</name><value>Success</value></member><member><name>Value</name>"
                : "<value><struct><member><name>Status</name><value>Failure</value></member><member><name>"
                  "ErrorDescription</name>");
  write_value(out, r.contents);
  out("</member></struct></value>");
  out("</param></params></methodResponse>");
}

}  // namespace

// `out` is called once per fragment, not once per value: Int 5 arrives as "<value>", "5" and
// "</value>".
void add_value(const Output& out, const Value& v) {
  FnOut o{out};
  write_value(o, v);
}

std::string to_string(const Value& v) {
  std::string s;
  s.reserve(128);
  StringOut o{s};
  write_value(o, v);
  return s;
}

// A call without parameters still gets an empty params element.
std::string string_of_call(const rpc::Call& c) {
  std::string s;
  s.reserve(1024);
  StringOut o{s};
  o("<?xml version=\"1.0\"?><methodCall><methodName>");
  o.escaped(c.name);
  o("</methodName><params>");
  for (const auto& p : c.params) {
    o("<param>");
    write_value(o, p);
    o("</param>");
  }
  o("</params></methodCall>");
  return s;
}

void add_response(const Output& out, const rpc::Response& r) {
  FnOut o{out};
  write_response(o, r);
}

// Existing text in `out` is kept, and the response goes after it.
void append_string_of_response(std::string& out, const rpc::Response& r) {
  StringOut o{out};
  write_response(o, r);
}

std::string string_of_response(const rpc::Response& r) {
  std::string s;
  s.reserve(1024);
  xmlrpc::append_string_of_response(s, r);
  return s;
}

}  // namespace q4::xmlrpc
