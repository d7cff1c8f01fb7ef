// Building trees from expat's callbacks.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>

#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "xml-light2/xml.h"

namespace q4::xml {
namespace {

// The text after the last ':' of a name, found in one pass.
std::string_view local_part(const XML_Char* name) {
  const char* start = name;
  const char* p = name;
  for (; *p; ++p)
    if (*p == ':') start = p + 1;
  return {start, static_cast<std::size_t>(p - start)};
}

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n') return false;
  return true;
}

// One document in progress. Each open element sits in `pending_` from its
// start, followed by its finished children; when it ends it takes them, so
// each child list is allocated once at its final size and every node is
// built where it stays until its parent ends.
class Builder {
 public:
  Builder() : parser_(XML_ParserCreate(nullptr)) {
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_data);
    pending_.reserve(64);
  }
  ~Builder() { XML_ParserFree(parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Feeds one piece; true once the root element has ended. Raises Error for a
  // malformed document and rethrows what a callback caught.
  bool feed(const char* s, std::size_t n, bool final) {
    do {
      int chunk = n > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(n);
      n -= static_cast<std::size_t>(chunk);
      if (XML_Parse(parser_, s, chunk, final && n == 0) != XML_STATUS_OK) {
        if (caught_) std::rethrow_exception(caught_);
        if (root_) return true;
        if (too_deep_) raise("nesting too deep");
        raise(XML_ErrorString(XML_GetErrorCode(parser_)));
      }
      if (root_) return true;
      s += chunk;
    } while (n > 0);
    // A complete document always ends its root, so this is only reached
    // with input still to come.
    if (final) raise(XML_ErrorString(XML_ERROR_NO_ELEMENTS));
    return false;
  }

  Xml take_root() { return std::move(*root_); }

 private:
  [[noreturn]] void raise(const char* message) {
    auto line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser_));
    auto column = static_cast<std::int64_t>(XML_GetCurrentColumnNumber(parser_)) + 1;
    throw Error(error_info{message, error_pos{line, line, column, column}});
  }

  void stop() { XML_StopParser(parser_, XML_FALSE); }

  void flush_text() {
    if (text_.empty()) return;
    if (!blank(text_)) std::get<PCData>(pending_.emplace_back(PCData{}).node).text.swap(text_);
    text_.clear();
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    flush_text();
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      stop();
      return;
    }
    open_.push_back(pending_.size());
    Element& e = std::get<Element>(pending_.emplace_back(Element{}).node);
    e.tag = local_part(name);
    if (atts[0]) {
      std::size_t count = 0;
      while (atts[count]) count += 2;
      e.attrs.reserve(count / 2);
      for (std::size_t i = 0; i < count; i += 2) e.attrs.emplace_back(local_part(atts[i]), atts[i + 1]);
    }
  }

  void end() {
    flush_text();
    const std::size_t at = open_.back();
    open_.pop_back();
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(at) + 1;
    if (first != pending_.end()) {
      std::get<Element>(pending_[at].node)
          .children.assign(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
      pending_.erase(first, pending_.end());
    }
    if (open_.empty()) {
      root_.emplace(std::move(pending_[at]));
      stop();
    }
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
    guarded(self, [&](Builder& b) {
      if (!b.open_.empty()) b.text_.append(s, static_cast<std::size_t>(n));
    });
  }

  XML_Parser parser_;
  std::vector<std::size_t> open_;  // where each open element sits in pending_
  std::vector<Xml> pending_;
  std::string text_;
  std::optional<Xml> root_;
  std::exception_ptr caught_;
  bool too_deep_ = false;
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

Xml parse_string(std::string_view text) {
  Builder b;
  b.feed(text.data(), text.size(), true);
  return b.take_root();
}

Xml parse_in(const Source& read_some) {
  Builder b;
  char buf[16384];
  for (;;) {
    std::size_t n = read_some(buf, sizeof buf);
    if (b.feed(buf, n, n == 0)) return b.take_root();
  }
}

Source fd_source(int fd) {
  return [fd](char* buf, std::size_t n) -> std::size_t {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw Unix_error(errno, "read", "");
    }
  };
}

Xml parse_file(const std::string& path) {
  unixext::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Unix_error(errno, "open", path);
  return parse_in(fd_source(fd.get()));
}

}  // namespace q4::xml
