/*
 * Gets one message header from a descriptor into the caller's buffer, either by an announced
 * length or by watching for the blank line. The request and response readers first take 18 bytes:
 * if these parse as a frame prefix, the announced number of bytes is read over them, otherwise
 * they go to read_up_to as input already read. That function feeds each byte to a matcher for the
 * end marker and, until it has matched, to one for the length hint, and their state decides how
 * much the next step may ask for.
 */
#include "http-svr/http_header_reader.h"

#include <cstdio>

#include "base/exn.h"
#include "base/numbers.h"
#include "http-svr/http.h"
#include "http-svr/internal/http_check.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::http {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";
constexpr std::string_view kHintMarker = "\r\nhdr:";
constexpr std::size_t kHintDigits = 5;

// The header after the 18-byte prefetch: framed, or read on to its end.
std::pair<std::size_t, bool> read_framed_or_not(std::span<char> buf, int fd) {
  if (buf.size() < kFrameHeaderLength) throw Http_parse_failure();
  // Interrupted reads are retried: a signal must not cost the request.
  unixext::really_read(fd, buf, 0, kFrameHeaderLength, unixext::On_eintr::retry);
  auto frame = read_frame_header(std::string_view(buf.data(), kFrameHeaderLength));
  if (!frame) return {read_up_to(buf, kFrameHeaderLength, kEnd, fd), false};
  if (*frame < 0 || static_cast<std::uint64_t>(*frame) > buf.size()) throw Http_parse_failure();
  auto n = static_cast<std::size_t>(*frame);
  // Reading restarts at offset 0, over the prefix, so the header itself begins at buf[0] and n
  // does not count the 18 prefix bytes.
  unixext::really_read(fd, buf, 0, n, unixext::On_eintr::retry);
  return {n, true};
}

}  // namespace

void marker_match::input(t& m, char c) {
  // Without this guard a matched count equal to the marker's size would index past its end.
  if (matched(m)) throw Invalid_argument("Http.Marker_match.input");
  if (c == m.marker[m.matched_count])
    ++m.matched_count;
  else
    m.matched_count = 0;
}

std::string make_frame_header(std::string_view header) {
  // 12 is a minimum width: a 20-digit size would still fit, as 6 + 20 characters and the NUL make
  // 27.
  char out[32];
  std::snprintf(out, sizeof out, "FRAME %012zu", header.size());
  return out;
}

std::optional<std::int64_t> read_frame_header(std::string_view prefix) {
  if (!prefix.starts_with("FRAME")) return std::nullopt;
  std::size_t i = 5;
  while (i < prefix.size() && detail::ascii_space(prefix[i])) ++i;
  // The sign lies after start, so it counts towards the 12 characters; a sign with no digit after
  // it is refused below.
  std::size_t start = i;
  if (i < prefix.size() && (prefix[i] == '-' || prefix[i] == '+')) ++i;
  while (i < prefix.size() && i - start < 12 && prefix[i] >= '0' && prefix[i] <= '9') ++i;
  std::string_view digits = prefix.substr(start, i - start);
  if (digits.empty() || digits.back() < '0' || digits.back() > '9') return std::nullopt;
  return parse_int64(digits);
}

std::size_t read_up_to(std::span<char> buf, std::size_t already, std::string_view marker, int fd) {
  if (already > buf.size()) throw Invalid_argument("Http.read_up_to");
  auto end = marker_match::make(marker);
  auto hint = marker_match::make(kHintMarker);
  std::size_t b = 0;
  std::optional<std::size_t> h;  // just after the hint's colon
  std::optional<std::size_t> n;  // the hinted total length
  while (!marker_match::matched(end)) {
    // With "\r\n" matched, 2 more bytes could end the header, so 2 are asked for. If the hint's
    // colon ends at offset 40 and b is 42, 3 bytes complete its digits; a hint of 00120 read up to
    // b = 45 then asks for 75.
    std::size_t want;
    if (n)
      want = *n - b;
    else if (h && b - *h < kHintDigits)
      want = kHintDigits - (b - *h);
    else
      want = marker_match::remaining(end);
    if (want == 0) throw End_of_file();
    if (want > buf.size() - b) throw Http_parse_failure();
    std::size_t got;
    if (b < already) {
      // Prefetched bytes pass through the same steps as fresh ones, so a marker or hint may
      // straddle the two.
      got = std::min(want, already - b);
    } else {
      got = unixext::read_once(fd, buf.data() + b, want);
      if (got == 0) throw End_of_file();
    }
    for (std::size_t i = b; i < b + got; ++i) {
      // Only a hint can ask for bytes past the blank line.
      if (marker_match::matched(end)) throw Http_parse_failure();
      marker_match::input(end, buf[i]);
      if (!h) {
        marker_match::input(hint, buf[i]);
        if (marker_match::matched(hint)) h = i + 1;
      }
    }
    b += got;
    if (h && !n && *h + kHintDigits <= b) {
      std::int64_t total = int_of_string(std::string_view(buf.data() + *h, kHintDigits));
      // A total equal to b passes: the loop then ends if the blank line has been seen, and
      // otherwise finds nothing left to want.
      if (total < 0 || static_cast<std::uint64_t>(total) < b || static_cast<std::uint64_t>(total) > buf.size())
        throw Http_parse_failure();
      n = static_cast<std::size_t>(total);
    }
  }
  return b;
}

std::size_t read_http_header(std::span<char> buf, int fd) { return read_up_to(buf, 0, kEnd, fd); }

std::pair<std::size_t, bool> read_http_request_header(std::span<char> buf, int fd) {
  return read_framed_or_not(buf, fd);
}

std::size_t read_http_response_header(std::span<char> buf, int fd) { return read_framed_or_not(buf, fd).first; }

}  // namespace q4::http
