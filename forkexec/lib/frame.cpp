#include "forkexec/lib/frame.h"

#include <algorithm>
#include <cstdio>

#include "base/exn.h"
#include "base/strings.h"

namespace q4::fecomms {

std::string frame_of_text(std::string_view text) {
  char header[32];
  std::snprintf(header, sizeof header, "%012zu", text.size());
  std::string out(header);
  out.append(text);
  return out;
}

std::optional<std::size_t> frame_length(std::string_view header) {
  if (header.size() != kLengthDigits) return std::nullopt;
  std::size_t length = 0;  // at most 10^12 - 1: no overflow
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (length > kMaxFrameLength) return std::nullopt;
  return length;
}

std::string read_frame_text(const Read_exactly& read) {
  char header[kLengthDigits];
  read(header, kLengthDigits);
  const std::optional<std::size_t> announced = frame_length(std::string_view(header, kLengthDigits));
  if (!announced) {
    failwith("Fecomms.read_raw_rpc: bad frame length " + quoted(std::string_view(header, kLengthDigits)));
  }
  const std::size_t length = *announced;
  // Grown as the text arrives: a peer that announces a long text and sends
  // nothing more costs one chunk, not the announced length.
  std::string text;
  while (text.size() < length) {
    const std::size_t at = text.size();
    text.resize(at + std::min(kReadChunk, length - at));
    read(text.data() + at, text.size() - at);
  }
  return text;
}

}  // namespace q4::fecomms
