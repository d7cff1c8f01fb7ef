// The frame layer of Fecomms: one message's text prefixed by its length as
// exactly 12 decimal digits. Kept apart from the message codecs so that the
// reader can be exercised on raw bytes alone.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace q4::fecomms {

inline constexpr std::size_t kLengthDigits = 12;
// Longest text a reader accepts (16 MiB).
inline constexpr std::size_t kMaxFrameLength = std::size_t{16} << 20;
// Most bytes of text a reader asks `read` for at once.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// "%012zu" of the text's length, then the text.
std::string frame_of_text(std::string_view text);

// The length a frame's header announces: nullopt unless the header is
// exactly 12 ASCII digits announcing at most kMaxFrameLength bytes.
std::optional<std::size_t> frame_length(std::string_view header);

// Fills exactly n bytes at the pointer, or raises (q4::End_of_file when the
// input ends first).
using Read_exactly = std::function<void(char*, std::size_t)>;

// Reads one frame through `read` and gives its text, reading nothing past
// it. A header that is not 12 ASCII digits, or announces more than
// kMaxFrameLength bytes, raises q4::Failure("Fecomms.read_raw_rpc: bad frame
// length \"<header>\"") before any byte of text is read. The text is read in
// pieces of at most kReadChunk bytes, its buffer growing with what has
// arrived, so memory follows the bytes received rather than the length
// announced.
std::string read_frame_text(const Read_exactly& read);

}  // namespace q4::fecomms
