// The XML tree reader on arbitrary bytes: the whole text read through the
// plain scanner gives the tree or the error (message and position) expat alone
// gives; the same text delivered one byte per read gives the same tree (or
// both fail); a tree
// prints both ways and goes through the XML-RPC readers, which raise only
// the project's exceptions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http-svr/xmlrpc_tree.h"
#include "xml-light2/internal/xml_expat.h"
#include "xml-light2/xml.h"

namespace {

std::optional<q4::xml::Xml> parsed(const q4::xml::Source& source) {
  try {
    return q4::xml::parse_in(source);
  } catch (const q4::xml::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q4;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<xml::Xml> whole;
  std::optional<xml::error_info> whole_error;
  try {
    whole = xml::parse_string(text);
  } catch (const xml::Error& e) {
    whole_error = e.info();
  }
  try {
    if (xml::parse_string_expat(text) != whole) __builtin_trap();
  } catch (const xml::Error& e) {
    if (e.info() != whole_error) __builtin_trap();
  }
  std::size_t at = 0;
  auto bytewise = parsed([&](char* buf, std::size_t n) -> std::size_t {
    if (n == 0 || at == text.size()) return 0;
    buf[0] = text[at++];
    return 1;
  });
  if (whole != bytewise) __builtin_trap();
  if (!whole) return 0;
  (void)xml::to_string(*whole);
  (void)xml::to_string_fmt(*whole);
  try {
    (void)xmlrpc_tree::from::methodResponse(*whole);
  } catch (const Exn&) {
  }
  try {
    (void)xmlrpc_tree::from::methodCall(*whole);
  } catch (const Exn&) {
  }
  return 0;
}
