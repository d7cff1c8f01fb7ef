// The two printers and the accessors.
#include <string>

#include "base/strings.h"
#include "xml-light2/xml.h"

namespace q4::xml {
namespace {

// The replacement of a byte, "" to drop it, or nullptr to copy it.
const char* replacement(unsigned char c) {
  switch (c) {
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\t':
    case '\n':
    case '\r': return nullptr;
    // Taking the byte as unsigned is what keeps 128-255 here: as a negative char they would
    // compare below 32 and be dropped.
    default: return c < 32 ? "" : nullptr;
  }
}

// Hands `s` escaped to `out`, unchanged runs in one piece each.
template <class Out>
void escape_to(std::string_view s, Out& out) {
  // Start of the bytes not yet handed out. For "a<b", the '<' at 1 sends "a", then "&lt;", and
  // moves `run` to 2; the "b" goes out after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* r = replacement(static_cast<unsigned char>(s[i]));
    if (!r) continue;
    if (i > run) out(s.substr(run, i - run));
    // A dropped byte sends nothing, but it still ends the run before it.
    if (*r) out(std::string_view(r));
    run = i + 1;
  }
  if (s.size() > run) out(s.substr(run));
}

// Only values are escaped; names go out as they stand.
template <class Out>
void attrs_to(const Attributes& attrs, Out& out) {
  for (const auto& [name, value] : attrs) {
    out(" ");
    out(name);
    out("=\"");
    escape_to(value, out);
    out("\"");
  }
}

template <class Out>
void open_tag(const Element& e, Out& out) {
  out("<");
  out(e.tag);
  attrs_to(e.attrs, out);
}

// Recurses once per level of nesting, which kMaxDepth bounds for trees that were parsed.
template <class Out>
void compact(const Xml& x, Out& out) {
  if (const PCData* p = x.text()) {
    escape_to(p->text, out);
    return;
  }
  const Element& e = *x.element();
  open_tag(e, out);
  if (e.children.empty()) {
    out("/>");
    return;
  }
  out(">");
  for (const Xml& c : e.children) compact(c, out);
  out("</");
  out(e.tag);
  out(">");
}

// `newline` is false only for the root. Character data among several children gets no indent but
// does get the line break: an `a` holding an empty `b` and then "x" prints as "<a>\n
// <b/>\nx\n</a>". `out` may receive empty pieces, from the root's indent and line break.
template <class Out>
void indented(const Xml& x, const std::string& indent, bool newline, Out& out) {
  std::string_view nl = newline ? "\n" : "";
  if (const PCData* p = x.text()) {
    escape_to(p->text, out);
    out(nl);
    return;
  }
  const Element& e = *x.element();
  out(indent);
  open_tag(e, out);
  if (e.children.empty()) {
    out("/>");
    out(nl);
    return;
  }
  // Breaks added around a lone text would become part of it when read back, since the reader drops
  // blank data but does not trim the rest.
  if (e.children.size() == 1 && e.children[0].text()) {
    out(">");
    escape_to(e.children[0].text()->text, out);
  } else {
    out(">\n");
    const std::string inner = indent + "  ";
    for (const Xml& c : e.children) indented(c, inner, true, out);
    out(indent);
  }
  out("</");
  out(e.tag);
  out(">");
  out(nl);
}

struct Appender {
  std::string& s;
  void operator()(std::string_view piece) const { s.append(piece); }
};

struct Forwarder {
  const Output& f;
  void operator()(std::string_view piece) const { f(piece); }
};

// Appends up to one byte past kExcerptBytes, so that excerpt() sees the cut.
struct Capped {
  std::string& s;
  void operator()(std::string_view piece) const {
    // The test also keeps the subtraction from wrapping. At exactly kExcerptBytes one more byte is
    // taken; after that pieces are ignored, though the whole tree is still walked.
    if (s.size() <= kExcerptBytes) s.append(piece.substr(0, kExcerptBytes + 1 - s.size()));
  }
};

}  // namespace

std::string esc_pcdata(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 10);
  Appender a{out};
  escape_to(s, a);
  return out;
}

std::string str_of_attrs(const Attributes& attrs) {
  std::string out;
  Appender a{out};
  attrs_to(attrs, a);
  return out;
}

void to_fct(const Xml& x, const Output& out) {
  Forwarder f{out};
  compact(x, f);
}

std::string to_string(const Xml& x) {
  std::string out;
  out.reserve(1024);
  Appender a{out};
  compact(x, a);
  return out;
}

void to_fct_fmt(const Xml& x, const Output& out) {
  Forwarder f{out};
  indented(x, "", false, f);
}

std::string to_string_fmt(const Xml& x) {
  std::string out;
  out.reserve(1024);
  Appender a{out};
  indented(x, "", false, a);
  return out;
}

std::string excerpt(const Xml& x) {
  std::string out;
  Capped c{out};
  compact(x, c);
  return q4::excerpt(out);
}

// The reference points into `x`, so it is valid only while that node lives unchanged; the same
// holds for `tag` and `children`.
const std::string& pcdata(const Xml& x) {
  if (const PCData* p = x.text()) return p->text;
  throw Not_pcdata(excerpt(x));
}

const std::string& tag(const Xml& x) {
  if (const Element* e = x.element()) return e->tag;
  throw Not_element(excerpt(x));
}

const std::vector<Xml>& children(const Xml& x) {
  if (const Element* e = x.element()) return e->children;
  throw Not_element(excerpt(x));
}

}  // namespace q4::xml
