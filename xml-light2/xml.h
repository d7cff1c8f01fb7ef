// The XML tree: elements and character data read from a document, and two
// printers (compact and indented).
//
// A document is read by expat in non-namespace mode: element and attribute
// names keep only their local part (the text after the last ':'), whether or
// not the prefix is declared; a name whose local part is empty ("a:", ":")
// makes the document malformed (Error "name with an empty local part"), so
// every tree read prints back as text that reads again. Adjacent character data (split by the parser at
// line ends, references, CDATA sections or comments) becomes one `PCData`;
// character data made only of spaces, tabs and line feeds is dropped (a
// carriage return is not blank). Reading stops at the end of the root
// element: bytes after it are never examined, and a source is not asked for
// more once the root has ended. Declarations and the document type are not
// kept. Entity and character references are resolved as expat does by default
// (internal entities expanded within expat's amplification limits, external
// ones never loaded).
//
// Everything here may be called from any thread; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"

namespace q4::xml {

struct Xml;

using Attribute = std::pair<std::string, std::string>;
using Attributes = std::vector<Attribute>;

// An element: its tag, its attributes and its children, both in document order.
struct Element {
  std::string tag;
  Attributes attrs;
  std::vector<Xml> children;
  bool operator==(const Element& o) const;
};

// Character data, unescaped.
struct PCData {
  std::string text;
  bool operator==(const PCData&) const = default;
};

// A node of the tree.
struct Xml {
  std::variant<Element, PCData> node;

  Xml(Element e) : node(std::move(e)) {}  // NOLINT: a node is built from either case
  Xml(PCData p) : node(std::move(p)) {}   // NOLINT

  const Element* element() const noexcept { return std::get_if<Element>(&node); }
  const PCData* text() const noexcept { return std::get_if<PCData>(&node); }
  bool operator==(const Xml&) const = default;
};

inline bool Element::operator==(const Element& o) const {
  return tag == o.tag && attrs == o.attrs && children == o.children;
}

// Elements nested deeper than this make a document malformed (Xml.Error
// "nesting too deep"), so that no tree is too deep to print or free.
inline constexpr std::size_t kMaxDepth = 1024;

// Where a parse error was found; the parser knows one point, so `line` and
// `line_start` hold its line and `col_min` and `col_max` its column (from 1).
struct error_pos {
  std::int64_t line = 0;
  std::int64_t line_start = 0;
  std::int64_t col_min = 0;
  std::int64_t col_max = 0;
  bool operator==(const error_pos&) const = default;
};

struct error_info {
  std::string message;  // expat's own text for the error kind
  error_pos pos;
  bool operator==(const error_info&) const = default;
};

// "<message> line <line>".
std::string error(const error_info& e);

// A document that is not well-formed, ends early or cannot be decoded:
// Xml.Error(message, line, column). Once `init` has run it prints as
// "XML Error: " followed by `error` of its payload.
class Error : public Exn {
 public:
  explicit Error(error_info e);
  const error_info& info() const noexcept { return info_; }

 private:
  error_info info_;
};

// `pcdata` applied to an element; carries the element's compact printing,
// cut as `excerpt` cuts it.
class Not_pcdata : public Exn {
 public:
  explicit Not_pcdata(std::string printed) : Exn("Xml.Not_pcdata", {ExnArg::text(std::move(printed))}) {}
};

// `tag` or `children` applied to character data; carries its compact
// printing, cut as `excerpt` cuts it.
class Not_element : public Exn {
 public:
  explicit Not_element(std::string printed) : Exn("Xml.Not_element", {ExnArg::text(std::move(printed))}) {}
};

// Registers the printer of Xml.Error. Call once at start-up.
void init();

// ---- Reading ----
// Each raises Error for a malformed document and lets the source's own
// exceptions through.

// The most bytes a reader builds unless told otherwise: no limit. What a
// reading builds is counted as it is built: each node's place among its
// parent's children (sizeof(Xml)) and among the nodes pending while their
// parent is open (the most ever pending, and the copy held while that list
// moves to a larger block), each attribute's place, and each text (tag,
// character data, attribute) longer than a string holds in place, with the
// allocator's overhead.
inline constexpr std::int64_t kAnyBytes = INT64_MAX;

// A document whose tree would take more bytes than its reader was allowed to
// build: Xml.Tree_too_large(limit).
class Tree_too_large : public Exn {
 public:
  explicit Tree_too_large(std::int64_t limit) : Exn("Xml.Tree_too_large", {ExnArg::integer(limit)}) {}
};

// The tree of the document in `text`, read from its first byte. A plain
// document (see xml-scan/scan.h) is read by the plain scanner, any other by
// expat; the tree or the error is the same either way. Building past
// `max_bytes` raises Tree_too_large; a reading that is given up (the
// scanner's, at markup it does not read) is not counted against the next.
Xml parse_string(std::string_view text, std::int64_t max_bytes = kAnyBytes);

// Fills up to `n` bytes at `buf` and gives the count; 0 means end of input.
using Source = std::function<std::size_t(char* buf, std::size_t n)>;

// The tree of the document the source delivers, read by expat. Reads stop once the root
// element has ended; bytes the last read delivered after it are dropped.
Xml parse_in(const Source& read_some, std::int64_t max_bytes = kAnyBytes);

// The text of the document the source delivers, up to the end of its root
// element: reads stop there, and bytes the last read delivered after it are
// dropped. Nothing is built. A document that turns out malformed, or a source
// that ends first, ends the text there without an error, so that the reader
// it is meant for reports what is wrong with it.
std::string read_document(const Source& read_some);

// A source reading descriptor `fd` (not owned, never closed) with read(2):
// EINTR is retried, other failures raise q4::Unix_error(err, "read", "").
Source fd_source(int fd);

// The tree of the file's document. The file is closed on every path; a file
// that cannot be opened raises q4::Unix_error(err, "open", path).
Xml parse_file(const std::string& path);

// ---- Printing ----

// The escaped form of character data and attribute values: '"' "&quot;",
// '<' "&lt;", '>' "&gt;", '&' "&amp;"; tab, line feed, carriage return and
// bytes 32-255 copied (the apostrophe too); other bytes below 32 dropped.
std::string esc_pcdata(std::string_view s);

// "" without attributes, else " k1=\"v1\" k2=\"v2\"" (values escaped).
std::string str_of_attrs(const Attributes& attrs);

// Receives the printing piece by piece.
using Output = std::function<void(std::string_view)>;

// Compact form: no line breaks added; "<t/>" for an element without children.
void to_fct(const Xml& x, const Output& out);
std::string to_string(const Xml& x);

// Indented form: two spaces per level, an element holding one PCData on one
// line, no line break after the root.
void to_fct_fmt(const Xml& x, const Output& out);
std::string to_string_fmt(const Xml& x);

// What error texts show of a tree: its compact printing cut as q4::excerpt
// cuts a text (at most kExcerptBytes, then "...").
std::string excerpt(const Xml& x);

// ---- Accessors ----

// The text of PCData; an element raises Not_pcdata.
const std::string& pcdata(const Xml& x);
// The tag or the children of an element; PCData raises Not_element.
const std::string& tag(const Xml& x);
const std::vector<Xml>& children(const Xml& x);

}  // namespace q4::xml
