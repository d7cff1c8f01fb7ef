// Building trees from the scanner's events where a whole document is plain,
// from expat's callbacks otherwise.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>

#include "base/growth.h"
#include "base/strings.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "xml-light2/internal/xml_expat.h"
#include "xml-light2/xml.h"
#include "xml-scan/scan.h"

namespace q4::xml {
namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n') return false;
  return true;
}

// One tree in the making, from either reader's events. Each open element
// sits in `pending_` from its start, followed by its finished children; when
// it ends it takes them, so each child list is allocated once at its final
// size and every node is built where it stays until its parent ends. What it
// builds is counted against `max_bytes` as xml.h says.
class Tree {
 public:
  explicit Tree(std::int64_t max_bytes) : max_bytes_(max_bytes), left_(max_bytes) {
    pending_.reserve(64);
    open_.reserve(32);
  }

  std::size_t depth() const { return open_.size(); }
  bool done() const { return root_.has_value(); }
  Xml take_root() { return std::move(*root_); }

  // The caller keeps the depth within kMaxDepth.
  void start(std::string_view name) {
    flush_text();
    new_pending(name.size());
    open_.push_back(pending_.size());
    std::get<Element>(pending_.emplace_back(Element{}).node).tag = name;
  }
  // The attributes of the innermost open element, given once with their
  // count.
  Attributes& attrs(std::size_t count) {
    spend(count * sizeof(Attribute));
    Attributes& a = std::get<Element>(pending_[open_.back()].node).attrs;
    a.reserve(count);
    return a;
  }
  // Counts an attribute's name and value before they are added.
  void attribute(std::string_view name, std::string_view value) {
    spend(string_heap_bytes(name.size()) + string_heap_bytes(value.size()));
  }

  // The innermost open element ends; the root's end makes the tree done.
  void end() {
    flush_text();
    const std::size_t at = open_.back();
    open_.pop_back();
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(at) + 1;
    if (first != pending_.end()) {
      spend(static_cast<std::size_t>(pending_.end() - first) * sizeof(Xml));
      std::get<Element>(pending_[at].node)
          .children.assign(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
      pending_.erase(first, pending_.end());
    }
    if (open_.empty()) root_.emplace(std::move(pending_[at]));
  }

  // Character data; `lasting` when `s` outlives the tree's making. Data
  // outside the root is ignored.
  void data(std::string_view s, bool lasting) {
    if (open_.empty()) return;
    if (!had_data_ && lasting) {
      piece_ = s;
    } else {
      if (!gathered_) text_.assign(piece_);
      gathered_ = true;
      text_.append(s);
    }
    had_data_ = true;
  }

 private:
  void flush_text() {
    if (!had_data_) return;
    const std::string_view text = gathered_ ? std::string_view(text_) : piece_;
    if (!blank(text)) {
      new_pending(text.size());
      pending_.emplace_back(PCData{std::string(text)});
    }
    text_.clear();
    piece_ = {};
    gathered_ = false;
    had_data_ = false;
  }

  void spend(std::size_t bytes) {
    left_ -= static_cast<std::int64_t>(bytes);
    if (left_ < 0) throw Tree_too_large(max_bytes_);
  }
  // Counts a node about to be added to the pending ones, with a text of
  // `length` bytes: its slot when there were never so many, and the block
  // held while the list moves to a larger one (as the XML-RPC readers count
  // their working stacks).
  void new_pending(std::size_t length) {
    const Growth g = growth(pending_, pending_high_);
    if (left_ < static_cast<std::int64_t>(g.held)) throw Tree_too_large(max_bytes_);
    spend(g.new_slots + string_heap_bytes(length));
  }

  std::int64_t max_bytes_;
  std::int64_t left_;  // bytes still allowed
  std::size_t pending_high_ = 0;  // the most nodes ever pending
  std::vector<std::size_t> open_;  // where each open element sits in pending_
  std::vector<Xml> pending_;
  // The character data since the last start or end: one lasting piece, or
  // the pieces gathered.
  std::string_view piece_;
  std::string text_;
  bool gathered_ = false;
  bool had_data_ = false;
  std::optional<Xml> root_;
};

// The scanner's receiver: stops (and so leaves the document to expat, which
// reports the error) at an element nested too deep.
struct Scanned {
  Tree& tree;
  bool start(std::string_view name) {
    if (tree.depth() >= kMaxDepth) return false;
    tree.start(name);
    return true;
  }
  bool end() {
    tree.end();
    return true;
  }
  void data(std::string_view s, bool lasting) { tree.data(s, lasting); }
};

// One document read by expat.
class Builder {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;

  explicit Builder(std::int64_t max_bytes) : parser_(XML_ParserCreate(nullptr)), tree_(max_bytes) {
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_data);
  }
  ~Builder() { XML_ParserFree(parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Feeds one piece; true once the root element has ended. Raises Error for a
  // malformed document and rethrows what a callback caught. Expat copies
  // what it is given into a buffer of its own: it is given at most 64 KiB at
  // a time, so that the buffer holds no more than that and the longest token.
  bool feed(const char* s, std::size_t n, bool final) {
    do {
      const int chunk = n > kPiece ? static_cast<int>(kPiece) : static_cast<int>(n);
      n -= static_cast<std::size_t>(chunk);
      if (XML_Parse(parser_, s, chunk, final && n == 0) != XML_STATUS_OK) {
        if (caught_) std::rethrow_exception(caught_);
        if (too_deep_) raise("nesting too deep");
        if (empty_name_) raise("name with an empty local part");
        if (tree_.done()) return true;
        raise(XML_ErrorString(XML_GetErrorCode(parser_)));
      }
      if (tree_.done()) return true;
      s += chunk;
    } while (n > 0);
    // A complete document always ends its root, so this is only reached
    // with input still to come.
    if (final) raise(XML_ErrorString(XML_ERROR_NO_ELEMENTS));
    return false;
  }

  Xml take_root() { return tree_.take_root(); }

 private:
  [[noreturn]] void raise(const char* message) {
    auto line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser_));
    auto column = static_cast<std::int64_t>(XML_GetCurrentColumnNumber(parser_)) + 1;
    throw Error(error_info{message, error_pos{line, line, column, column}});
  }

  void stop() { XML_StopParser(parser_, XML_FALSE); }

  void start(const XML_Char* name, const XML_Char** atts) {
    if (tree_.depth() >= kMaxDepth) {
      too_deep_ = true;
      stop();
      return;
    }
    std::size_t count = 0;
    while (atts[count]) count += 2;
    // A name ending in ':' has no local part: the tree would have no name to
    // print for it.
    bool empty = xml_scan::local_name(name).empty();
    for (std::size_t i = 0; i < count; i += 2) empty = empty || xml_scan::local_name(atts[i]).empty();
    if (empty) {
      empty_name_ = true;
      stop();
      return;
    }
    tree_.start(xml_scan::local_name(name));
    if (count > 0) {
      Attributes& attrs = tree_.attrs(count / 2);
      for (std::size_t i = 0; i < count; i += 2) {
        tree_.attribute(xml_scan::local_name(atts[i]), atts[i + 1]);
        attrs.emplace_back(xml_scan::local_name(atts[i]), atts[i + 1]);
      }
    }
  }

  // Expat still reports the end of an empty element whose start stopped it.
  void end() {
    if (too_deep_ || empty_name_ || caught_) return;
    tree_.end();
    if (tree_.done()) stop();
  }

  // Exceptions must not cross expat's C frames: each callback keeps the
  // first one and stops the parser.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* b = static_cast<Builder*>(self);
    try {
      f(*b);
    } catch (...) {
      b->caught_ = std::current_exception();
      b->stop();
    }
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    guarded(self, [&](Builder& b) { b.start(name, atts); });
  }
  static void on_end(void* self, const XML_Char*) {
    guarded(self, [](Builder& b) { b.end(); });
  }
  static void on_data(void* self, const XML_Char* s, int n) {
    guarded(self, [&](Builder& b) { b.tree_.data({s, static_cast<std::size_t>(n)}, false); });
  }

  XML_Parser parser_;
  Tree tree_;
  std::exception_ptr caught_;
  bool too_deep_ = false;
  bool empty_name_ = false;
};

// Finds where the root element of a document ends, building nothing.
class Document_end {
 public:
  Document_end() : parser_(XML_ParserCreate(nullptr)) {
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
  }
  ~Document_end() { XML_ParserFree(parser_); }
  Document_end(const Document_end&) = delete;
  Document_end& operator=(const Document_end&) = delete;

  // Feeds one piece; false once the document's text is complete: its root
  // ended (`end` is then one past its last byte), it is malformed, or this
  // was the last piece.
  bool feed(const char* s, std::size_t n, bool final) {
    do {
      int chunk = n > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(n);
      n -= static_cast<std::size_t>(chunk);
      if (XML_Parse(parser_, s, chunk, final && n == 0) != XML_STATUS_OK) return false;
      s += chunk;
    } while (n > 0);
    return !final;
  }
  std::optional<std::size_t> end() const { return end_; }

 private:
  static void on_start(void* self, const XML_Char*, const XML_Char**) { ++static_cast<Document_end*>(self)->depth_; }
  static void on_end(void* self, const XML_Char*) {
    auto* d = static_cast<Document_end*>(self);
    if (--d->depth_ > 0) return;
    d->end_ = static_cast<std::size_t>(XML_GetCurrentByteIndex(d->parser_) + XML_GetCurrentByteCount(d->parser_));
    XML_StopParser(d->parser_, XML_FALSE);
  }

  XML_Parser parser_;
  std::size_t depth_ = 0;
  std::optional<std::size_t> end_;
};

}  // namespace

Error::Error(error_info e)
    : Exn("Xml.Error", {ExnArg::text(e.message), ExnArg::integer(e.pos.line), ExnArg::integer(e.pos.col_min)}),
      info_(std::move(e)) {}

std::string error(const error_info& e) { return e.message + " line " + std::to_string(e.pos.line); }

void init() {
  register_printer([](const Exn& e) -> std::optional<std::string> {
    if (const auto* x = dynamic_cast<const Error*>(&e)) return "XML Error: " + error(x->info());
    return std::nullopt;
  });
}

// Each reading counts against a budget of its own: the scanner's tree is gone
// when expat's reading starts.
Xml parse_string(std::string_view text, std::int64_t max_bytes) {
  {
    Tree tree(max_bytes);
    Scanned events{tree};
    if (xml_scan::scan(text, events) == xml_scan::Outcome::Done) return tree.take_root();
  }
  Builder b(max_bytes);
  b.feed(text.data(), text.size(), true);
  return b.take_root();
}

Xml parse_string_expat(std::string_view text) {
  Builder b(kAnyBytes);
  b.feed(text.data(), text.size(), true);
  return b.take_root();
}

Xml parse_in(const Source& read_some, std::int64_t max_bytes) {
  Builder b(max_bytes);
  char buf[16384];
  for (;;) {
    std::size_t n = read_some(buf, sizeof buf);
    if (b.feed(buf, n, n == 0)) return b.take_root();
  }
}

std::string read_document(const Source& read_some) {
  Document_end d;
  std::string text;
  char buf[16384];
  for (;;) {
    const std::size_t n = read_some(buf, sizeof buf);
    text.append(buf, n);
    if (!d.feed(buf, n, n == 0)) break;
  }
  if (d.end()) text.resize(*d.end());
  return text;
}

Source fd_source(int fd) {
  return [fd](char* buf, std::size_t n) { return unixext::read_once(fd, buf, n); };
}

Xml parse_file(const std::string& path) {
  unixext::Fd fd(check_syscall("open", path, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  return parse_in(fd_source(fd.get()));
}

}  // namespace q4::xml
