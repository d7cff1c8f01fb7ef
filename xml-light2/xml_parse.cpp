// Building trees from the scanner's events where a whole document is plain,
// from expat's callbacks otherwise.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>

#include "base/growth.h"
#include "base/pieces.h"
#include "base/strings.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "xml-light2/internal/xml_expat.h"
#include "xml-light2/xml.h"
#include "xml-scan/expat_parser.h"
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

// The bytes expat holds unread after a call returned: the token it could not
// finish (empty when it shows no context).
std::string_view unread_bytes(XML_Parser p) {
  int offset = 0, size = 0;
  const char* buffer = XML_GetInputContext(p, &offset, &size);
  if (!buffer || offset < 0 || size < offset) return {};
  return {buffer + offset, static_cast<std::size_t>(size - offset)};
}

// One document read by expat.
class Builder {
 public:
  explicit Builder(std::int64_t max_bytes) : parser_(xml_scan::new_expat_parser()), tree_(max_bytes) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_data);
  }
  ~Builder() { XML_ParserFree(parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Feeds `n` bytes; true once the root element has ended. Raises Error for
  // a malformed document and rethrows what a callback caught. Expat copies
  // what it is given into a buffer of its own: it is given the bytes in
  // pieces (base/pieces.h), so that the buffer stays small for an ordinary
  // document and within about twice the longest token, and reading linear.
  bool feed(const char* s, std::size_t n, bool final) {
    do {
      const std::size_t piece = pieces::next(unread(), n);
      n -= piece;
      if (XML_Parse(parser_, s, static_cast<int>(piece), final && n == 0) != XML_STATUS_OK) {
        if (caught_) std::rethrow_exception(caught_);
        if (too_deep_) raise("nesting too deep");
        if (empty_name_) raise("name with an empty local part");
        if (tree_.done()) return true;
        raise(XML_ErrorString(XML_GetErrorCode(parser_)));
      }
      if (tree_.done()) return true;
      given_ += piece;
      s += piece;
    } while (n > 0);
    // A complete document always ends its root, so this is only reached
    // with input still to come.
    if (final) raise(XML_ErrorString(XML_ERROR_NO_ELEMENTS));
    return false;
  }
  // What expat holds unread: the length of an unfinished token, and its bytes.
  std::size_t unread() const { return pieces::unread(given_, XML_GetCurrentByteIndex(parser_)); }
  std::string_view unread_bytes() const { return xml::unread_bytes(parser_); }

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
  std::size_t given_ = 0;  // bytes given to expat
  Tree tree_;
  std::exception_ptr caught_;
  bool too_deep_ = false;
  bool empty_name_ = false;
};

// Finds where the root element of a document ends, building nothing.
class Document_end {
 public:
  Document_end() : parser_(xml_scan::new_expat_parser()) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
  }
  ~Document_end() { XML_ParserFree(parser_); }
  Document_end(const Document_end&) = delete;
  Document_end& operator=(const Document_end&) = delete;

  // Feeds `n` bytes in pieces, as Builder does; false once the document's
  // text is complete: its root ended (`end` is then one past its last byte),
  // it is malformed, or these were the last bytes.
  bool feed(const char* s, std::size_t n, bool final) {
    do {
      const std::size_t piece = pieces::next(unread(), n);
      n -= piece;
      if (XML_Parse(parser_, s, static_cast<int>(piece), final && n == 0) != XML_STATUS_OK) return false;
      given_ += piece;
      s += piece;
    } while (n > 0);
    return !final;
  }
  std::optional<std::size_t> end() const { return end_; }
  std::size_t unread() const { return pieces::unread(given_, XML_GetCurrentByteIndex(parser_)); }
  std::string_view unread_bytes() const { return xml::unread_bytes(parser_); }

 private:
  static void on_start(void* self, const XML_Char*, const XML_Char**) { ++static_cast<Document_end*>(self)->depth_; }
  static void on_end(void* self, const XML_Char*) {
    auto* d = static_cast<Document_end*>(self);
    if (--d->depth_ > 0) return;
    d->end_ = static_cast<std::size_t>(XML_GetCurrentByteIndex(d->parser_) + XML_GetCurrentByteCount(d->parser_));
    XML_StopParser(d->parser_, XML_FALSE);
  }

  XML_Parser parser_;
  std::size_t given_ = 0;  // bytes given to expat
  std::size_t depth_ = 0;
  std::optional<std::size_t> end_;
};

// Whether the bytes that follow a token expat could not finish may end it.
// Every document ends with a '>'. In a document of an encoding that keeps
// ASCII's bytes (not UTF-16), the tokens that may hold a '>' are known by
// their first bytes and end where this says: a comment at "--" (its end, or
// an error), a processing instruction at "?>", a tag at a '>' outside its
// quoted values (or at a '<', an error), a quoted literal at its closing
// quote; any other token ends at its first '>' if not before. In any other
// encoding every '>' byte may end the token, and so does the byte after one
// that ends the unfinished token (the other half of its code unit).
class Token_end {
 public:
  // Starts on the unfinished token whose bytes so far are `token`.
  void watch(std::string_view token, bool ascii) {
    kind_ = Kind::Other;
    quote_ = 0;
    run_ = 0;
    if (!ascii || token.size() < 2) {
      // A '>' byte that expat could not finish is half of a UTF-16 code
      // unit: the byte after it may end the token.
      if (!token.empty() && token.back() == '>') kind_ = Kind::Ended;
      return;
    }
    std::size_t opener = 1;
    if (token[0] == '"' || token[0] == '\'') {
      kind_ = Kind::Literal;
      quote_ = token[0];
    } else if (token[0] != '<' || token[1] == '/' || (token[1] == '!' && !token.starts_with("<!--"))) {
      return;
    } else if (token[1] == '!') {
      kind_ = Kind::Comment;
      opener = 4;
    } else if (token[1] == '?') {
      kind_ = Kind::Pi;
      opener = 2;
    } else {
      kind_ = Kind::Tag;
    }
    // A token that holds its end waits for the byte after it (a literal
    // does): any byte may end it.
    if (in(token.substr(opener))) kind_ = Kind::Ended;
  }

  // True when `more`, the bytes after those seen so far, may end the token.
  // Only the bytes that may_end takes note of are looked at one by one, and
  // the first of each run of others (which ends a run of '-' or a '?').
  bool in(std::string_view more) {
    std::size_t at = 0;
    while (at < more.size()) {
      const std::size_t next = noted(more, at);
      if (next > at && may_end(more[at])) return true;
      if (next == std::string_view::npos) return false;
      if (may_end(more[next])) return true;
      at = next + 1;
    }
    return false;
  }

 private:
  enum class Kind : unsigned char { Other, Comment, Pi, Tag, Literal, Ended };

  // Where in `s`, from `at`, the next byte that may_end takes note of is.
  std::size_t noted(std::string_view s, std::size_t at) const {
    switch (kind_) {
      case Kind::Other:
        return s.find('>', at);
      case Kind::Comment:
        return s.find('-', at);
      case Kind::Pi:
        return s.find_first_of("?>", at);
      case Kind::Tag:
        return quote_ ? s.find_first_of(quote_ == '"' ? "\"<" : "'<", at) : s.find_first_of("<>\"'", at);
      case Kind::Literal:
        return s.find(quote_, at);
      case Kind::Ended:
        break;
    }
    return at;
  }

  bool may_end(char c) {
    switch (kind_) {
      case Kind::Ended:
        return true;
      case Kind::Other:
        return c == '>';
      case Kind::Comment:
        if (run_ == 2) return true;
        run_ = c == '-' ? run_ + 1 : 0;
        return false;
      case Kind::Pi:
        if (run_ == 1 && c == '>') return true;
        run_ = c == '?' ? 1 : 0;
        return false;
      case Kind::Tag:
        if (c == '<') return true;  // an error, in a value or out of one
        if (quote_) {
          if (c == quote_) quote_ = 0;
          return false;
        }
        if (c == '"' || c == '\'') quote_ = c;
        return c == '>';
      case Kind::Literal:
        return c == quote_;
    }
    return true;
  }

  Kind kind_ = Kind::Other;
  char quote_ = 0;        // the open quote of a tag's value or of a literal
  std::size_t run_ = 0;   // the '-' (comment) or '?' (instruction) just seen
};

// The bytes a reader that stops at the end of the root element has read and
// not yet given to expat. What arrives is given at once while expat holds no
// unfinished token. While it holds one, the bytes are kept until they are at
// least as many as that token's, or may end it (Token_end), or the input
// ends: each call reads the token again from its start, so a long token is
// read a bounded number of times however small the reads are, and the bytes
// that end a document are never kept waiting for more.
class Held {
 public:
  // True when `held`, the bytes not yet given (those of the last call and
  // more at the end), are to be kept for now; `unread` and `token` are what
  // expat holds unread (its count, and its bytes where expat shows them).
  bool keep(std::size_t unread, std::string_view token, std::string_view held) {
    if (given_ < 2) first_ = first_.substr(0, given_).append(held.substr(0, 2 - given_));
    if (held.size() >= unread) return false;
    if (!watching_) {
      end_.watch(token.size() == unread ? token : std::string_view(), ascii());
      watching_ = true;
      seen_ = 0;
    }
    const bool may_end = end_.in(held.substr(seen_));
    seen_ = held.size();
    return !may_end;
  }
  // The bytes held, `n` of them, were given to expat.
  void given(std::size_t n) {
    given_ += n;
    watching_ = false;
  }

 private:
  // Whether the document's first two bytes show an encoding that keeps
  // ASCII's bytes: expat reads a document as UTF-16 when they are a byte
  // order mark or hold a 0 byte.
  bool ascii() const {
    if (first_.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(first_[0]), b1 = static_cast<unsigned char>(first_[1]);
    return b0 != 0 && b1 != 0 && !(b0 == 0xFE && b1 == 0xFF) && !(b0 == 0xFF && b1 == 0xFE);
  }

  Token_end end_;
  std::string first_;  // the document's first two bytes
  std::size_t given_ = 0;
  std::size_t seen_ = 0;  // bytes of those held that end_ has seen
  bool watching_ = false;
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
  Held held;
  std::string bytes;  // read, not yet given
  char buf[16384];
  for (;;) {
    const std::size_t n = read_some(buf, sizeof buf);
    bytes.append(buf, n);
    if (n > 0 && held.keep(b.unread(), b.unread_bytes(), bytes)) continue;
    if (b.feed(bytes.data(), bytes.size(), n == 0)) return b.take_root();
    held.given(bytes.size());
    bytes.clear();
  }
}

std::string read_document(const Source& read_some) {
  Document_end d;
  Held held;
  std::string text;
  std::size_t given = 0;  // bytes of text given to d
  char buf[16384];
  for (;;) {
    const std::size_t n = read_some(buf, sizeof buf);
    text.append(buf, n);
    const std::string_view rest = std::string_view(text).substr(given);
    if (n > 0 && held.keep(d.unread(), d.unread_bytes(), rest)) continue;
    const bool more = d.feed(rest.data(), rest.size(), n == 0);
    held.given(rest.size());
    given = text.size();
    if (!more) break;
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
