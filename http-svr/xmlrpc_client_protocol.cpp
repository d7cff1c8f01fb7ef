/*
 * Moves XML-RPC messages between a connection and their decoded forms, under limits on both the
 * bytes read and the memory built. A body comes in either whole, when the head announces its
 * length, or through a counting source until the document ends. Both ways lead to a format's
 * response_of_string, which works out a budget from the bytes actually received and turns the
 * decoder's own over-budget exception into Response_too_complex.
 */
#include "http-svr/xmlrpc_client_protocol.h"

#include <algorithm>

#include "http-svr/internal/xmlrpc_client_log.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::xmlrpc_client {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

// The bytes per byte of body that decoding may build as an XML tree, beyond
// the allowance (see decoding_allowance()).
constexpr std::int64_t kTreeFactor = 17;

// Adds n bytes to a running count, raising Response_too_large past limit.
void count(std::int64_t& total, std::size_t n, std::int64_t limit) {
  // The sum is checked after the read that reached it, so a total equal to the limit passes and
  // the first byte beyond it raises.
  total += static_cast<std::int64_t>(n);
  if (total > limit) throw Response_too_large(total, limit);
}

// A source over fd that raises Response_too_large past `limit` bytes.
xml::Source counted_source(int fd, std::int64_t limit) {
  // The running total lives in the closure, so each source counts from zero and must serve one
  // document only.
  return [from_fd = xml::fd_source(fd), total = std::int64_t{0}, limit](char* buf, std::size_t n) mutable {
    const std::size_t got = from_fd(buf, n);
    count(total, got, limit);
    return got;
  };
}

}  // namespace

void detail::log_mscgen(const std::string& src, const std::string& dst, const std::string& label) {
  mscgen_log().debug("%s=>%s [label=\"%s\"];", src.c_str(), dst.c_str(), label.c_str());
}

std::optional<std::string> detail::read_announced_body(const http::response::t& head, int fd) {
  if (!head.content_length) return std::nullopt;
  const std::int64_t length = *head.content_length;
  // Must come before the cast to std::size_t below, which would turn -1 into the largest possible
  // size.
  if (length < 0) throw Invalid_content_length(length);
  const std::int64_t limit = max_response_length().get();
  if (length > limit) throw Response_too_large(length, limit);
  // The string grows with what arrives, not with what was announced.
  const auto want = static_cast<std::size_t>(length);
  // An announced length of 0 skips the loop and gives an empty string, not nullopt, so the caller
  // decodes it instead of reading on.
  std::string body;
  std::size_t got = 0;
  while (got < want) {
    // Room is made for at most 1 MiB (65536 * 16) past what has arrived, and never past want, so
    // bytes following the body stay unread in fd.
    body.resize(got + std::min(want - got, kChunk * 16));
    const std::size_t n = unixext::read_once(fd, body.data() + got, body.size() - got);
    if (n == 0) throw End_of_file();
    got += n;
  }
  body.resize(got);
  return body;
}

std::int64_t detail::decoding_budget(std::size_t length, std::int64_t factor) {
  return xmlrpc::decoding_bytes(length, factor, decoding_allowance().get());
}

// ---- XML trees ----

xml::Xml Xml_tree_format::response_of_string(std::string_view body) {
  const std::int64_t budget = detail::decoding_budget(body.size(), kTreeFactor);
  try {
    return xml::parse_string(body, budget);
  } catch (const xml::Tree_too_large&) {
    throw Response_too_complex(budget, static_cast<std::int64_t>(body.size()));
  }
}

xml::Xml Xml_tree_format::response_of_file_descr(int fd, std::int64_t limit) {
  return response_of_string(xml::read_document(counted_source(fd, limit)));
}

std::string Xml_tree_format::request_to_string(const xml::Xml& r) { return xml::to_string(r); }
std::string Xml_tree_format::request_to_short_string(const xml::Xml&) { return "(XML)"; }

// ---- Calls and responses of the rpc library ----

rpc::Response Rpc_call_format::response_of_string(std::string_view body) {
  const std::int64_t budget = detail::decoding_budget(body.size(), xmlrpc::kValueBytesPerByte);
  try {
    // A named object, so that it lives until the decoding in the return statement is done.
    const xmlrpc::Value_budget bytes(budget);
    return xmlrpc::response_of_string(body);
  } catch (const xmlrpc::Over_budget&) {
    throw Response_too_complex(budget, static_cast<std::int64_t>(body.size()));
  }
}

rpc::Response Rpc_call_format::response_of_file_descr(int fd, std::int64_t limit) {
  return response_of_string(xml::read_document(counted_source(fd, limit)));
}

std::string Rpc_call_format::request_to_string(const rpc::Call& r) { return xmlrpc::string_of_call(r); }
std::string Rpc_call_format::request_to_short_string(const rpc::Call& r) { return r.name; }

}  // namespace q4::xmlrpc_client
