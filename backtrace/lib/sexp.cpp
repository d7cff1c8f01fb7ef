/*
 * Prints S-expressions as text and parses such text back into one value. Printing recurses through
 * lists and asks must_quote how to write an atom; parsing moves one position forward through the
 * text and keeps the unfinished lists on an explicit stack. The two halves must agree on which
 * bytes end or spoil a bare atom. Parse errors come back as a Result carrying a byte offset.
 */
#include "backtrace/lib/sexp.h"

#include <cstddef>
#include <optional>

#include "base/percent.h"
#include "base/strings.h"

namespace q4::sexp {
namespace {

bool must_quote(std::string_view a) {
  if (a.empty()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    if (c <= ' ' || c >= 0x7F) return true;
    switch (c) {
      case '"': case '(': case ')': case ';': case '\\':
        return true;
      // A lone '#' or '|' may stay bare; looking back one byte finds the pair, in either order,
      // that bare_atom refuses. So a|b is printed bare and a#|b is quoted.
      case '|':
        if (i > 0 && a[i - 1] == '#') return true;
        break;
      case '#':
        if (i > 0 && a[i - 1] == '|') return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void print(const t& s, std::string& out) {
  if (s.is_atom()) {
    out += must_quote(s.as_atom()) ? quoted(s.as_atom()) : s.as_atom();
    return;
  }
  out += '(';
  bool first = true;
  for (const t& item : s.as_list()) {
    if (!first) out += ' ';
    first = false;
    print(item, out);
  }
  out += ')';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// must_quote has to cover each byte that ends an atom here, or a printed atom would be read back
// as several items.
bool ends_bare_atom(char c) { return is_blank(c) || c == '(' || c == ')' || c == '"' || c == ';'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Single use: pos_ is never reset. For "(a (b))" the stack `open` grows to [a] and []; the first
// ')' moves (b) into the outer list, giving [a, (b)], and the second empties the stack, so that
// list becomes `done`. `opened_at` is pushed and popped in step with `open`.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<t> read() {
    std::vector<std::vector<t>> open;  // the lists begun and not yet closed
    std::vector<std::size_t> opened_at;
    std::optional<t> done;
    for (;;) {
      skip_blanks_and_comments();
      if (pos_ == text_.size()) {
        // Names the innermost open list: "(a (b" reports byte 3, not 0.
        if (!open.empty()) return fail(opened_at.back(), "list not closed");
        if (!done) return fail(pos_, "no S-expression");
        return std::move(*done);
      }
      if (done) return fail(pos_, "text after the S-expression");
      const char c = text_[pos_];
      std::optional<t> item;
      if (c == '(') {
        // Checked before the push, so 1000 open lists are accepted and the next '(' is refused.
        if (open.size() == kMaxDepth) return fail(pos_, "lists nested too deep");
        opened_at.push_back(pos_++);
        open.emplace_back();
        continue;
      }
      if (c == ')') {
        if (open.empty()) return fail(pos_, "unexpected ')'");
        ++pos_;
        item = t::list(std::move(open.back()));
        open.pop_back();
        opened_at.pop_back();
      } else {
        // Blanks, comments and parentheses are dealt with by now, so bare_atom takes at least one
        // byte or fails, and the loop cannot stall.
        auto a = c == '"' ? quoted_atom() : bare_atom();
        if (!a) return tl::unexpected(std::move(a.error()));
        item = t::atom(std::move(*a));
      }
      if (open.empty())
        done = std::move(item);
      else
        open.back().push_back(std::move(*item));
    }
  }

 private:
  tl::unexpected<std::string> fail(std::size_t at, const std::string& what) const {
    return error("S-expression: " + what + " at byte " + std::to_string(at));
  }

  void skip_blanks_and_comments() {
    while (pos_ < text_.size()) {
      if (is_blank(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  Result<std::string> bare_atom() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !ends_bare_atom(text_[pos_])) {
      // The pos_ > start test keeps the look-back inside the atom; at the start of the text there
      // is no byte before it.
      if (pos_ > start && ((text_[pos_ - 1] == '#' && text_[pos_] == '|') || (text_[pos_ - 1] == '|' && text_[pos_] == '#')))
        return fail(pos_ - 1, "block comment");
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // At the opening quote.
  Result<std::string> quoted_atom() {
    const std::size_t start = pos_++;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unclosed atom, at the
      // opening quote.
      if (pos_ == text_.size()) break;
      // pos_ is already past the backslash; escape errors point back at it.
      const std::size_t esc = pos_ - 1;
      const char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case '\\': case '"': case '\'': out += e; break;
        case '\n':
          while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
          break;
        case 'x': {
          const int hi = pos_ < text_.size() ? hex_digit(text_[pos_]) : -1;
          const int lo = pos_ + 1 < text_.size() ? hex_digit(text_[pos_ + 1]) : -1;
          // Both digits are required, and one beyond the text counts as -1. \x41 gives 4 * 16 + 1
          // = 65.
          if (hi < 0 || lo < 0) return fail(esc, "bad \\x escape");
          out += static_cast<char>(hi * 16 + lo);
          pos_ += 2;
          break;
        }
        default:
          if (is_digit(e)) {
            if (pos_ + 1 >= text_.size() || !is_digit(text_[pos_]) || !is_digit(text_[pos_ + 1]))
              return fail(esc, "bad decimal escape");
            // Three digits are read as decimal, not octal: \065 gives 60 + 5 = 65. They can reach
            // 999, hence the limit: \256 would not fit in a byte.
            const int v = (e - '0') * 100 + (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
            if (v > 255) return fail(esc, "decimal escape above 255");
            out += static_cast<char>(v);
            pos_ += 2;
          } else {
            out += '\\';
            out += e;
          }
      }
    }
    return fail(start, "quoted atom not closed");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string to_string(const t& s) {
  std::string out;
  print(s, out);
  return out;
}

Result<t> of_string(std::string_view text) { return Reader(text).read(); }

// The base is initialised before sexp_, so to_string reads the value before it is moved from.
Of_sexp_error::Of_sexp_error(std::string message, t sexp)
    : Exn("Sexp.Of_sexp_error", {ExnArg::text(std::move(message)), ExnArg::text(to_string(sexp))}),
      sexp_(std::move(sexp)) {}

// Relies on the constructor passing the message as the first argument, as text; with another type
// there std::get would throw, and noexcept would end the program.
const std::string& Of_sexp_error::message() const noexcept { return std::get<std::string>(args()[0].value); }

}  // namespace q4::sexp
