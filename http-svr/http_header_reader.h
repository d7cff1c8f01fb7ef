// Reading one HTTP message header from a descriptor without consuming a byte
// beyond it, with the optional FRAME prefix and the "hdr" length hint.
//
// The caller supplies the buffer the header is read into and gets the number
// of header bytes now at its start. What follows the header (a body, a next
// message) stays unread on the descriptor: without a hint each read asks only
// for as many bytes as could complete "\r\n\r\n"; with a hint ("\r\nhdr:"
// followed by the header's total length in 5 characters) reads stop at that
// length; with a frame prefix ("FRAME " and the header length in 12 digits)
// exactly the announced length is read.
//
// Failures: q4::End_of_file when the peer closes before the header is
// complete (or a hint equals the bytes read without the header being
// complete); Http_parse_failure when a frame length is negative or larger
// than the buffer, a hint is smaller than the bytes already read or larger
// than the buffer, the header would not fit the buffer, a hint reaches past
// the blank line, or the buffer is shorter than the 18-byte prefetch;
// q4::Failure("int_of_string") for a hint that is no integer;
// q4::Unix_error for a failing read. The descriptor is never closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace q4::http {

// Incremental matching of a marker, one byte at a time. A mismatching byte
// resets the count and is not tried as the start of a new match.
namespace marker_match {
struct t {
  std::string_view marker;  // must outlive the matcher
  std::size_t matched_count = 0;
};
inline t make(std::string_view marker) { return t{marker, 0}; }
// Raises q4::Invalid_argument("Http.Marker_match.input") once the marker has
// been matched.
void input(t& m, char c);
inline std::size_t remaining(const t& m) { return m.marker.size() - m.matched_count; }
inline bool matched(const t& m) { return m.matched_count == m.marker.size(); }
}  // namespace marker_match

// The length of the frame prefix, and of the bytes every framed reader
// takes first.
inline constexpr std::size_t kFrameHeaderLength = 18;

// "FRAME " and the header's length in 12 zero-padded digits.
std::string make_frame_header(std::string_view header);
// The length a frame prefix announces: "FRAME", any white space, then a
// signed decimal of at most 12 characters; nullopt for anything else.
std::optional<std::int64_t> read_frame_header(std::string_view prefix);

// Reads until `marker` has been read (bytes [0, already) of buf are taken
// first, as if read from fd); gives the number of bytes now in buf.
std::size_t read_up_to(std::span<char> buf, std::size_t already, std::string_view marker, int fd);
// The header up to and including the first "\r\n\r\n", no frame prefix.
std::size_t read_http_header(std::span<char> buf, int fd);
// (header length, whether it was framed). The header starts at buf[0].
std::pair<std::size_t, bool> read_http_request_header(std::span<char> buf, int fd);
std::size_t read_http_response_header(std::span<char> buf, int fd);

}  // namespace q4::http
