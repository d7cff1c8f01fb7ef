// How failure texts show URLs. Failure texts reach logs, so they show no user
// information and no query or fragment value, any of which may be a password,
// a session identifier or another token. Only the text shown changes: what is
// sent keeps the whole URL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace q4 {

// What stands for a value that is not shown, and for one that holds an escape
// its reader refuses (so that the text still says where the fault is).
inline constexpr std::string_view kHiddenMark = "<hidden>";
inline constexpr std::string_view kBadEscapeMark = "<bad escape>";

// Where the ":" after the scheme of an absolute URL stands (a scheme being
// letters, digits, "+", "-" and ".", after a letter), if it has one.
std::optional<std::size_t> url_scheme_colon(std::string_view url);

// The URL with the user information of its authority removed
// ("http://u:p@h/x" gives "http://h/x"); other texts unchanged.
std::string url_without_userinfo(std::string_view url);

// For texts that were refused, whose authority cannot be trusted to end where
// it should: everything from the "//" to the last "@" removed; in a text
// without "//" before its last "@", everything from behind the scheme's ":"
// and its slashes and backslashes (from the start, without a scheme) to the
// last "@".
std::string url_without_anything_to_last_at(std::string_view url);

// A query (the text after its "?") as shown: the pieces between "&" each as
// its key, "=" and a mark for its value, or as a mark alone without "=" (the
// whole piece may be a token); an empty piece or value stays empty. The mark
// is kBadEscapeMark for a value (or piece) holding a "%" that percent_decode
// refuses (followed by fewer than two characters, unless `keep_short`, or by
// two that are not both hexadecimal digits), else kHiddenMark.
std::string shown_query(std::string_view query, bool keep_short);

// A URL that reads as one, as failure texts show it: without user
// information, its query as shown_query(query, false) shows it and its
// fragment, when not empty, as a mark ("http://u:p@h/x?sid=S&q#f" gives
// "http://h/x?sid=<hidden>&<hidden>#<hidden>").
std::string shown_url(std::string_view url);

// A text refused as a URL, as failure texts show it: without anything up to
// its last "@" (url_without_anything_to_last_at), then everything after its
// first "?" or "#" as a mark ("http://h:8a/x?sid=S" gives
// "http://h:8a/x?<hidden>"). When that "@" follows a "?" or "#", everything
// after what stays in front of the cut is a mark ("http://<hidden>").
std::string shown_refused_url(std::string_view text);

}  // namespace q4
