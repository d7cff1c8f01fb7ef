// The checks that keep a field from ending or splitting a line of an HTTP
// header, shared by the canned response headers and the message writers.
#pragma once

#include <string_view>

namespace q4::http::detail {

// Space, tab, LF, VT, FF or CR.
inline bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Raises q4::Invalid_argument("<what>: CR, LF or NUL in <field>") when
// `value` holds one of those bytes: the field of a "name: value" line.
void check_value(std::string_view field, std::string_view value, std::string_view what);

// Raises q4::Invalid_argument("<what>: white space, CR, LF or NUL in
// <field>") when `value` holds one of those bytes: a start-line field, which
// white space would split.
void check_start_line_field(std::string_view field, std::string_view value, std::string_view what);

}  // namespace q4::http::detail
