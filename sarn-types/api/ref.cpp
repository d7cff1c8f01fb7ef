/*
 * Makes, recognises and shortens reference texts without their class tag. New texts take their
 * random part from uuidv4::make. Reading a dummy goes through cut_in_three, so the first two
 * separators fix its parts, and the display form builds on is_dummy and pretty_string_of_dummy.
 */
#include "sarn-types/api/ref.h"

#include "base/exn.h"
#include "uuid/lib/uuidv4.h"

namespace q4::ref {

std::optional<std::array<std::string, 3>> cut_in_three(std::string_view sep, std::string_view text) {
  const auto first = text.find(sep);
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(first + sep.size());
  const auto second = rest.find(sep);
  if (second == std::string_view::npos) return std::nullopt;
  return std::array<std::string, 3>{std::string(text.substr(0, first)), std::string(rest.substr(0, second)),
                                    std::string(rest.substr(second + sep.size()))};
}

std::string make_text() { return std::string(ref_prefix) + uuidv4::make(); }

std::string make_dummy_text(std::string_view name) {
  std::string out(dummy_prefix);
  out += dummy_sep;
  out += uuidv4::make();
  out += dummy_sep;
  out += name;
  return out;
}

bool is_dummy(std::string_view r) { return r.starts_with(dummy_prefix); }

// Separators inside the name survive: "DummyRef:|u|a|b" gives "a|b".
std::string name_of_dummy(std::string_view r) {
  auto parts = cut_in_three(dummy_sep, r);
  if (!parts) failwith("Ref.name_of_dummy: " + std::string(r) + " is not a valid dummy reference");
  return std::move((*parts)[2]);
}

std::string pretty_string_of_dummy(std::string_view r) {
  auto parts = cut_in_three(dummy_sep, r);
  if (!parts) failwith("Ref.pretty_string_of_dummy: " + std::string(r) + " is not a valid dummy reference");
  return std::string(dummy_prefix) + (*parts)[1];
}

std::string really_pretty_and_small(std::string_view r) {
  const bool dummy = is_dummy(r);
  const std::string s = dummy ? pretty_string_of_dummy(r) : std::string(r);
  const std::size_t offset = dummy ? dummy_prefix.size() : ref_prefix.size();
  // Past this test at least 13 characters follow the prefix, so both appends are full. For
  // "OpaqueRef:1a2b3c4d-5e6f-..." the offset is 10: eight characters from 10, the hyphen at 18
  // skipped, four from 19.
  if (s.size() <= offset + 12) return s;
  std::string out(1, dummy ? 'D' : 'R');
  out += ':';
  out.append(s, offset, 8);
  out.append(s, offset + 9, 4);
  return out;
}

}  // namespace q4::ref
