// The direct reader: a push-down automaton over the parser's events that
// takes the full reader's steps (open_tag, close_tag, get_data, skip_empty,
// ...) in the same order and gives up wherever the full reader would fail or
// would see a document type declaration. Values are built in place on one
// stack of values, the names of open structs' members on one of their own.
//
// The events come first from the scanner of plain documents (xml-scan), the
// shape peers write, which checks what expat checks in them and delivers the
// events expat would deliver. At any other markup it stops, and expat reads
// the document from its start.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "base/pieces.h"
#include "rpc/src/lib/internal/xmlrpc_direct.h"
#include "rpc/src/lib/internal/xmlrpc_expat.h"
#include "rpc/src/lib/xmlrpc.h"
#include "xml-scan/scan.h"

namespace q4::xmlrpc::direct {
namespace {

using rpc::Value;

enum class Root { Value, Call, Response };

// What an open element is to the reader. `Empty` is a typed "value"
// element, which only reads when it is empty.
enum class El : unsigned char {
  Document,
  MethodCall,
  MethodName,
  Params,
  Param,
  MethodResponse,
  ResponseParams,
  Value,
  Array,
  Data,
  Struct,
  Member,
  Name,
  Int,
  Boolean,
  Double,
  String,
  DateTime,
  Nil,
  Empty,
};

struct Frame {
  El el;
  // How far the content has got: the children read so far, for the elements
  // with a fixed sequence of children.
  unsigned char step = 0;
  std::size_t slot = 0;  // the value the element gives
  std::size_t mark = 0;  // containers: where their elements start on the stack
};

// True when `name` is `lit`; compares with the literal's known length.
template <std::size_t N>
bool is(std::string_view name, const char (&lit)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), lit, N - 1) == 0;
}

// Open elements never outnumber these: below the root and its params come
// three per value level (value, struct, member or value, array, data) and
// one text element, and value levels are limited.
constexpr std::size_t kMaxFrames = 3 * static_cast<std::size_t>(kMaxDepth) + 16;

class Reader {
 public:
  explicit Reader(Root root) : root_(root), frames_(32) { frames_[0] = {El::Document}; }

  // What the scanner made of a document: read whole, refused by the reader
  // (expat would deliver the same events, so it would refuse them too), or
  // left to expat at markup the scanner does not read.
  enum class Scan { Read, Refused, Unsure };

  Scan scan(std::string_view text) {
    Scanned events{*this};
    const xml_scan::Outcome o = xml_scan::scan(text, events);
    if (failed_) return Scan::Refused;
    return o != xml_scan::Outcome::Unsure && done_ ? Scan::Read : Scan::Unsure;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (parser_) XML_ParserFree(parser_);
  }

  // True when the whole document was read; rethrows what a handler caught
  // (std::bad_alloc).
  // Expat copies what it is given into its own buffer: pieces
  // (base/pieces.h) keep that buffer small and warm.
  bool read(std::string_view text) {
    stack_.reserve(std::min<std::size_t>(text.size() / 64 + 16, 1 << 12));
    parser_ = expat::create(this, {on_start, on_end, on_data, on_doctype, on_entity, on_skipped});
    std::size_t given = 0;
    do {
      const std::size_t unread = pieces::unread(given, XML_GetCurrentByteIndex(parser_));
      const std::size_t piece = pieces::next(unread, text.size() - given);
      const bool last = given + piece == text.size();
      if (XML_Parse(parser_, text.data() + given, static_cast<int>(piece), last) != XML_STATUS_OK) break;
      given += piece;
    } while (given < text.size());
    if (caught_) std::rethrow_exception(caught_);
    return done_ && !failed_;
  }

  Value take_value() { return std::move(stack_.front()); }
  rpc::Call take_call() { return rpc::Call{std::move(name_), std::move(params_)}; }

 private:
  bool blank() const { return !had_data_ || is_empty(text()); }

  void fail() {
    failed_ = true;
    if (parser_) XML_StopParser(parser_, XML_FALSE);
  }
  void finish() {
    done_ = true;
    if (parser_) XML_StopParser(parser_, XML_FALSE);
  }

  std::size_t new_slot() {
    Value_budget::grow(stack_, stack_high_);
    stack_.emplace_back();
    return stack_.size() - 1;
  }
  Frame& top() { return frames_[top_]; }
  // May move the frames: no reference to one is used after a push.
  void push(El el, std::size_t slot = 0) {
    if (top_ + 1 == frames_.size()) {
      if (frames_.size() == kMaxFrames) return fail();
      frames_.resize(std::min(2 * frames_.size(), kMaxFrames));
    }
    frames_[++top_] = {el, 0, slot, stack_.size()};
  }
  void open_value(std::size_t slot) {
    if (++depth_ > kMaxDepth) return fail();
    push(El::Value, slot);
  }
  void open_typed(std::string_view name, std::size_t slot) {
    El el;
    if (is(name, "i4") || is(name, "int") || is(name, "i8")) el = El::Int;
    else if (is(name, "string")) el = El::String;
    else if (is(name, "struct")) el = El::Struct;
    else if (is(name, "array")) el = El::Array;
    else if (is(name, "boolean")) el = El::Boolean;
    else if (is(name, "double")) el = El::Double;
    else if (is(name, "nil")) el = El::Nil;
    else if (is(name, "dateTime.iso8601")) el = El::DateTime;
    else if (is(name, "value")) el = El::Empty;
    else return fail();
    push(el, slot);
  }

  // Each case is the full reader's open_tag (blank data skipped) followed by
  // its check of the name.
  void start(std::string_view name) {
    Frame& f = top();
    if (f.el != El::Document && f.el != El::Value && !blank()) return fail();
    switch (f.el) {
      case El::Document:
        if (root_ == Root::Value && is(name, "value")) return open_value(new_slot());
        if (root_ == Root::Call && is(name, "methodCall")) return push(El::MethodCall);
        if (root_ == Root::Response && is(name, "methodResponse")) return push(El::MethodResponse);
        return fail();
      case El::Value:
        // Blank text before a typed element is dropped; other text is the
        // value, which then may not hold an element.
        if (f.step != 0 || !blank()) return fail();
        f.step = 1;
        return open_typed(name, f.slot);
      case El::Array:
        if (f.step != 0 || !is(name, "data")) return fail();
        f.step = 1;
        return push(El::Data, f.slot);
      case El::Data:
        if (!is(name, "value")) return fail();
        return open_value(new_slot());
      case El::Struct:
        if (!is(name, "member")) return fail();
        return push(El::Member, new_slot());
      case El::Member:
        if (f.step == 0 && is(name, "name")) {
          f.step = 1;
          return push(El::Name, f.slot);
        }
        if (f.step == 1 && is(name, "value")) {
          f.step = 2;
          return open_value(f.slot);
        }
        return fail();
      case El::MethodCall:
        if (f.step == 0 && is(name, "methodName")) {
          f.step = 1;
          return push(El::MethodName);
        }
        if (f.step == 1 && is(name, "params")) {
          f.step = 2;
          return push(El::Params);
        }
        return fail();
      case El::Params:
        if (!is(name, "param")) return fail();
        return push(El::Param);
      case El::Param:
        if (f.step != 0 || !is(name, "value")) return fail();
        f.step = 1;
        return open_value(new_slot());
      case El::MethodResponse:
        // A fault is left to the full reader.
        if (f.step != 0 || !is(name, "params")) return fail();
        f.step = 1;
        return push(El::ResponseParams);
      case El::ResponseParams:
        if (f.step != 0 || !is(name, "param")) return fail();
        f.step = 1;
        return push(El::Param);
      default:
        // Text elements hold no element: get_data or close_tag refuses it.
        return fail();
    }
  }

  // Each case is what the full reader does when the element ends: an empty
  // element (no text at all) is read by empty_tag, text by basic_type, and
  // blank text before the end is skipped by close_tag.
  void end() {
    const Frame f = top();
    --top_;
    auto value = [&]() -> Value::Variant& { return stack_[f.slot].v; };
    // The text about to be copied into a string, charged.
    auto charged = [&]() {
      Value_budget::spend_text(text().size());
      return text();
    };
    switch (f.el) {
      case El::Document: return fail();
      case El::Value:
        if (f.step == 0)
          value().emplace<std::string>(charged());
        else if (!blank())
          return fail();
        --depth_;
        if (top_ == 0) finish();
        return;
      case El::Int: {
        auto i = had_data_ ? parse_int64(text()) : std::nullopt;
        if (!i) return fail();
        value().emplace<std::int64_t>(*i);
        return;
      }
      case El::Boolean:
        if (had_data_ && (text() == "1" || text() == "true"))
          value().emplace<bool>(true);
        else if (had_data_ && (text() == "0" || text() == "false"))
          value().emplace<bool>(false);
        else
          fail();
        return;
      case El::Double: {
        auto d = had_data_ ? parse_float(text()) : std::nullopt;
        if (!d) return fail();
        value().emplace<double>(*d);
        return;
      }
      case El::String: value().emplace<std::string>(charged()); return;
      case El::DateTime:
        if (!had_data_) return fail();
        value().emplace<rpc::DateTime>(rpc::DateTime{std::string(charged())});
        return;
      case El::Nil:
        if (!blank()) fail();
        return;
      case El::Empty:
        if (had_data_) return fail();
        value().emplace<std::string>();
        return;
      case El::Array:
        // Empty, or its data element was read and set the value.
        if (f.step == 0 ? had_data_ : !blank()) return fail();
        if (f.step == 0) value().emplace<rpc::Enum>();
        return;
      case El::Data:
        if (!blank()) return fail();
        value().emplace<rpc::Enum>(take(f.mark));
        return;
      case El::Struct: {
        if (!blank()) return fail();
        // Each member above the mark has its name, the last ones last.
        const std::size_t n = stack_.size() - f.mark;
        const std::size_t first_name = names_.size() - n;
        Value_budget::spend(n * sizeof(rpc::Member));
        rpc::Dict members;
        members.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
          members.emplace_back(std::move(names_[first_name + i]), std::move(stack_[f.mark + i]));
        stack_.resize(f.mark);
        names_.resize(first_name);
        value().emplace<rpc::Dict>(std::move(members));
        return;
      }
      case El::Member:
        if (f.step != 2 || !blank()) fail();
        return;
      case El::Name:
        // Read once per member, before its value.
        Value_budget::grow(names_, names_high_);
        names_.emplace_back(charged());
        return;
      case El::MethodName: name_ = charged(); return;
      case El::Params:
        if (!blank()) return fail();
        params_ = take(f.mark);
        return;
      case El::Param:
      case El::ResponseParams:
        if (f.step != 1 || !blank()) fail();
        return;
      case El::MethodCall:
        if (f.step != 2 || !blank()) return fail();
        return finish();
      case El::MethodResponse:
        if (f.step != 1 || !blank()) return fail();
        return finish();
    }
  }

  // The values above `mark`, moved off the stack into a list of their own,
  // charged.
  std::vector<Value> take(std::size_t mark) {
    Value_budget::spend((stack_.size() - mark) * sizeof(Value));
    std::vector<Value> out(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                           std::make_move_iterator(stack_.end()));
    stack_.resize(mark);
    return out;
  }

  // The text since the last element start or end: the one piece the
  // scanner delivered (it points into the document), or the pieces gathered.
  std::string_view text() const { return gathered_ ? std::string_view(text_) : piece_; }
  // `s` lives as long as the document when `lasting`; expat's pieces do not.
  void data(const char* s, std::size_t n, bool lasting) {
    if (!had_data_ && lasting) {
      piece_ = {s, n};
    } else {
      if (!gathered_) text_.assign(piece_);
      gathered_ = true;
      text_.append(s, n);
    }
    had_data_ = true;
  }
  void consumed() {
    text_.clear();
    piece_ = {};
    gathered_ = false;
    had_data_ = false;
  }

  // Exceptions must not cross expat's C frames: the first one is kept and
  // the parser stopped. Events that still arrive after a stop are ignored.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* r = static_cast<Reader*>(self);
    if (r->failed_ || r->done_) return;
    try {
      f(*r);
    } catch (...) {
      r->caught_ = std::current_exception();
      r->fail();
    }
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    guarded(self, [&](Reader& r) {
      r.start(xml_scan::local_name(name));
      r.consumed();
    });
  }
  static void on_end(void* self, const XML_Char*) {
    guarded(self, [](Reader& r) {
      r.end();
      r.consumed();
    });
  }
  static void on_data(void* self, const XML_Char* s, int n) {
    guarded(self, [&](Reader& r) {
      r.data(s, static_cast<std::size_t>(n), false);
    });
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    guarded(self, [](Reader& r) { r.fail(); });
  }
  static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                        const XML_Char*, const XML_Char*) {
    guarded(self, [](Reader& r) { r.fail(); });
  }
  static void on_skipped(void* self, const XML_Char*, int) {
    guarded(self, [](Reader& r) { r.fail(); });
  }

  // The scanner's receiver; it stops the scan once the reader has failed
  // or finished.
  struct Scanned {
    Reader& r;
    bool start(std::string_view name) {
      r.start(name);
      r.consumed();
      return !r.failed_ && !r.done_;
    }
    bool end() {
      r.end();
      r.consumed();
      return !r.failed_ && !r.done_;
    }
    void data(std::string_view s, bool lasting) { r.data(s.data(), s.size(), lasting); }
  };

  Root root_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> frames_;  // the open elements, the document first
  std::size_t top_ = 0;
  // Values in the making, innermost last: the values of open structs'
  // members, elements of open arrays and parameters; and the names of the
  // open structs' members, innermost last.
  std::vector<Value> stack_;
  std::vector<std::string> names_;
  std::size_t stack_high_ = 0, names_high_ = 0;  // the most each has held
  std::string text_;
  std::string_view piece_;
  bool gathered_ = false;
  bool had_data_ = false;
  int depth_ = 0;  // open value elements
  bool failed_ = false;
  bool done_ = false;
  std::exception_ptr caught_;
  std::string name_;
  std::vector<Value> params_;
};

// Reads with the scanner, and with expat when the scanner is unsure. Each
// reading is charged to the budget only when it is kept: one given up has
// freed what it built when the next starts.
template <class Take>
auto read_with(Root root, std::string_view text, Take take) -> std::optional<decltype(take(std::declval<Reader&>()))> {
  {
    Value_budget::Pass pass;
    Reader r(root);
    switch (r.scan(text)) {
      case Reader::Scan::Read: pass.keep(); return take(r);
      case Reader::Scan::Refused: return std::nullopt;
      case Reader::Scan::Unsure: break;
    }
  }
  Value_budget::Pass pass;
  Reader r(root);
  if (!r.read(text)) return std::nullopt;
  pass.keep();
  return take(r);
}

}  // namespace

std::optional<rpc::Value> value(std::string_view text) {
  return read_with(Root::Value, text, [](Reader& r) { return r.take_value(); });
}

std::optional<rpc::Call> call(std::string_view text) {
  return read_with(Root::Call, text, [](Reader& r) { return r.take_call(); });
}

std::optional<rpc::Value> response_param(std::string_view text) {
  return read_with(Root::Response, text, [](Reader& r) { return r.take_value(); });
}

}  // namespace q4::xmlrpc::direct
