// The parser input: expat, given the document in pieces (base/pieces.h),
// turns it into signals up front; a syntax error becomes the last signal.
// The signals are charged to the thread's value budget as they are made, so
// that a document too dense for it stops before it is read whole.
#include <cstdint>
#include <exception>
#include <string>

#include "base/pieces.h"
#include "rpc/src/lib/internal/xmlrpc_expat.h"
#include "rpc/src/lib/xmlrpc.h"
#include "xml-scan/scan.h"

namespace q4::xmlrpc {

namespace {

enum class Kind : unsigned char { Dtd, Start, End, Data, RefusedDtd, Error };

struct Tok {
  Kind kind;
  std::size_t offset;  // into the arena
  std::size_t length;
};

}  // namespace

// Elements nested deeper than this end the document: no reader gets that far,
// since every value level takes three elements and the readers refuse values
// nested deeper than kMaxDepth.
constexpr int kMaxElementDepth = 3 * kMaxDepth + 16;

struct Input::Raw {
  std::string arena;  // names and data, back to back
  std::vector<Tok> tokens;
  std::size_t pos = 0;
  std::int64_t error_line = 0, error_column = 0;
  std::string error_message;  // empty: the document parsed completely
  XML_Parser parser = nullptr;
  std::size_t given = 0;  // bytes given to the parser
  bool stopped = false;
  int depth = 0;  // open elements
  std::size_t tokens_high = 0, arena_high = 0;  // the most each has held
  std::exception_ptr caught;  // what a handler raised (Over_budget, std::bad_alloc)

  Raw() = default;
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() {
    if (parser) XML_ParserFree(parser);
  }

  void push(Kind k, const char* s, std::size_t n) {
    Value_budget::grow(tokens, tokens_high, 1, Value_budget::Blocks::Kept);
    tokens.push_back({k, arena.size(), n});
    append(s, n);
  }
  void append(const char* s, std::size_t n) {
    Value_budget::grow(arena, arena_high, n, Value_budget::Blocks::Kept);
    arena.append(s, n);
  }

  // Exceptions must not cross expat's C frames: the first one is kept, the
  // parser stopped, and feed raises it.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* r = static_cast<Raw*>(self);
    if (r->stopped) return;
    try {
      f(*r);
    } catch (...) {
      r->caught = std::current_exception();
      r->stop();
    }
  }
  void stop() {
    if (!stopped) XML_StopParser(parser, XML_FALSE);
    stopped = true;
  }

  // Ends the document here with a syntax error.
  void fail(std::string message) {
    error_line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser));
    error_column = static_cast<std::int64_t>(XML_GetCurrentColumnNumber(parser));
    error_message = std::move(message);
    tokens.push_back({Kind::Error, 0, 0});
    stop();
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    guarded(self, [&](Raw& r) {
      if (++r.depth > kMaxElementDepth) return r.fail("elements nested too deeply");
      const std::string_view local = xml_scan::local_name(name);
      r.push(Kind::Start, local.data(), local.size());
    });
  }
  static void on_end(void* self, const XML_Char* name) {
    guarded(self, [&](Raw& r) {
      --r.depth;
      const std::string_view local = xml_scan::local_name(name);
      r.push(Kind::End, local.data(), local.size());
    });
  }
  static void on_data(void* self, const XML_Char* s, int n) {
    guarded(self, [&](Raw& r) {
      if (!r.tokens.empty() && r.tokens.back().kind == Kind::Data) {
        r.append(s, static_cast<std::size_t>(n));
        r.tokens.back().length += static_cast<std::size_t>(n);
      } else {
        r.push(Kind::Data, s, static_cast<std::size_t>(n));
      }
    });
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int has_internal_subset) {
    guarded(self, [&](Raw& r) {
      if (has_internal_subset) {
        r.push(Kind::RefusedDtd, "", 0);
        r.stop();
      } else {
        r.push(Kind::Dtd, "", 0);
      }
    });
  }
  static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                        const XML_Char*, const XML_Char*) {
    guarded(self, [](Raw& r) {
      r.push(Kind::RefusedDtd, "", 0);
      r.stop();
    });
  }

  // An entity left unexpanded (declared in an external subset, never read)
  // is an error, as an undeclared one is.
  static void on_skipped(void* self, const XML_Char*, int) {
    auto* r = static_cast<Raw*>(self);
    if (r->stopped) return;
    r->fail(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
  }

  void begin() { parser = expat::create(this, {on_start, on_end, on_data, on_doctype, on_entity, on_skipped}); }
  // Feeds `n` bytes in pieces (base/pieces.h): expat copies what it is
  // given into a buffer of its own, which then stays small for an ordinary
  // document and within about twice the longest token, and reading stays
  // linear. False once parsing ended (error or refusal).
  bool feed(const char* s, std::size_t n, bool final) {
    while (true) {
      const std::size_t piece = pieces::next(unread(), n);
      const bool last = final && piece == n;
      if (XML_Parse(parser, s, static_cast<int>(piece), last) != XML_STATUS_OK) {
        if (caught) std::rethrow_exception(caught);
        if (!stopped) {
          error_line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser));
          error_column = static_cast<std::int64_t>(XML_GetCurrentColumnNumber(parser));
          error_message = XML_ErrorString(XML_GetErrorCode(parser));
          tokens.push_back({Kind::Error, 0, 0});
        }
        return false;
      }
      given += piece;
      s += piece;
      n -= piece;
      if (n == 0) return true;
    }
  }
  // The bytes given that expat holds unread: an unfinished token.
  std::size_t unread() const { return pieces::unread(given, XML_GetCurrentByteIndex(parser)); }
  void finish() {
    if (error_message.empty()) {
      error_line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser));
      error_column = static_cast<std::int64_t>(XML_GetCurrentColumnNumber(parser));
    }
    XML_ParserFree(parser);
    parser = nullptr;
  }
};

Input::Input(std::unique_ptr<Raw> raw) : raw_(std::move(raw)) {}
Input::~Input() = default;

std::shared_ptr<Input> Input::of_string(std::string_view text) {
  auto raw = std::make_unique<Raw>();
  raw->tokens.reserve(text.size() / 8 + 16);
  raw->arena.reserve(text.size() / 2 + 16);
  raw->begin();
  raw->feed(text.data(), text.size(), true);
  raw->finish();
  return std::make_shared<Input>(std::move(raw));
}

std::shared_ptr<Input> Input::of_channel(std::FILE* in) {
  constexpr std::size_t kRead = 65536;
  auto raw = std::make_unique<Raw>();
  raw->begin();
  // What was read and not yet given: reading goes on while it is less than
  // the next piece (a long token is unfinished).
  std::string held;
  bool go = true;
  while (go) {
    const std::size_t at = held.size();
    held.resize(at + kRead);
    const std::size_t n = std::fread(held.data() + at, 1, kRead, in);
    held.resize(at + n);
    if (n > 0 && held.size() < pieces::next(raw->unread(), SIZE_MAX)) continue;
    go = raw->feed(held.data(), held.size(), n == 0) && n > 0;
    held.clear();
  }
  raw->finish();
  return std::make_shared<Input>(std::move(raw));
}

std::shared_ptr<Input> Input::rest(std::size_t bytes) const {
  const Raw& r = *raw_;
  auto copy = std::make_unique<Raw>();
  copy->error_line = r.error_line;
  copy->error_column = r.error_column;
  auto keep = [&](const Tok& t, std::size_t length) {
    copy->tokens.push_back({t.kind, copy->arena.size(), length});
    copy->arena.append(r.arena, t.offset, length);
  };
  for (std::size_t i = r.pos; i < r.tokens.size(); ++i) {
    const Tok& t = r.tokens[i];
    if (t.kind == Kind::Error) {
      copy->tokens.push_back(t);
      copy->error_message = r.error_message;
      break;
    }
    // debug_input writes "<name>" and "</name>".
    const std::size_t shown = t.length + (t.kind == Kind::Start ? 2 : t.kind == Kind::End ? 3 : 0);
    if (shown > bytes) {
      if (t.kind == Kind::Data && bytes > 0) keep(t, bytes);
      break;
    }
    bytes -= shown;
    keep(t, t.length);
  }
  return std::make_shared<Input>(std::move(copy));
}

const Token& Input::peek() {
  const Raw& r = *raw_;
  if (r.pos >= r.tokens.size()) throw Xml_error(r.error_line, r.error_column, "end of input");
  const Tok& t = r.tokens[r.pos];
  switch (t.kind) {
    case Kind::Error: throw Xml_error(r.error_line, r.error_column, r.error_message);
    case Kind::RefusedDtd:
    case Kind::Dtd: current_ = {Signal::Dtd, {}}; break;
    case Kind::Start: current_ = {Signal::Start, std::string_view(r.arena).substr(t.offset, t.length)}; break;
    case Kind::End: current_ = {Signal::End, std::string_view(r.arena).substr(t.offset, t.length)}; break;
    case Kind::Data: current_ = {Signal::Data, std::string_view(r.arena).substr(t.offset, t.length)}; break;
  }
  return current_;
}

Token Input::next() {
  Token t = peek();
  ++raw_->pos;
  return t;
}

bool Input::refused_dtd() const {
  return raw_->pos < raw_->tokens.size() && raw_->tokens[raw_->pos].kind == Kind::RefusedDtd;
}

bool Input::at_end() const {
  return raw_->pos >= raw_->tokens.size() || raw_->tokens[raw_->pos].kind == Kind::Error;
}

}  // namespace q4::xmlrpc
