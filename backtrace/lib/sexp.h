// S-expressions and their text form.
//
// An S-expression is an atom (any bytes) or a list of S-expressions. In text,
// list items are separated by one blank; an atom is written bare unless it is
// empty, holds a blank or control byte, a byte from 0x7F up, one of
// `"();\`, or the pair "#|" or "|#": then it is written between double quotes
// with `q4::escaped` escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "base/result.h"

namespace q4::sexp {

struct t {
  std::variant<std::string, std::vector<t>> value;

  static t atom(std::string a) { return t{std::move(a)}; }
  static t list(std::vector<t> items) { return t{std::move(items)}; }
  bool is_atom() const noexcept { return value.index() == 0; }
  // Preconditions: is_atom(), resp. !is_atom().
  const std::string& as_atom() const { return std::get<std::string>(value); }
  const std::vector<t>& as_list() const { return std::get<std::vector<t>>(value); }

  bool operator==(const t&) const = default;
};

std::string to_string(const t& s);

// Reads exactly one S-expression; blanks and comments (';' to the end of the
// line) may surround it and separate items. Quoted atoms take the escapes of
// `q4::escaped` plus \xHH, \' and a backslash before a line feed (the line
// feed and the next line's leading blanks are skipped); any other backslash
// stays as it is. Block and datum comments are not read: "#|" and "|#" are
// refused outside quotes. Lists nest at most `kMaxDepth` deep, so that
// printing, comparing and destroying what is read stay within the stack. The
// error names what is wrong and its byte offset.
inline constexpr std::size_t kMaxDepth = 1000;
Result<t> of_string(std::string_view text);

// A value that does not convert to the type asked for:
// Sexp.Of_sexp_error("<message>", "<the offending S-expression as text>").
class Of_sexp_error : public Exn {
 public:
  Of_sexp_error(std::string message, t sexp);
  const std::string& message() const noexcept;
  const t& sexp() const noexcept { return sexp_; }

 private:
  t sexp_;
};

}  // namespace q4::sexp
