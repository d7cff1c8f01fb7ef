// Object references of the management API.
//
// Every object of the API is named on the wire by an opaque reference text.
// `t<C>` holds that text; the class tag C exists only for type checking (the
// data model declares `ref_VM = ref::t<tag::VM>` and so on) and every
// conversion ignores it. Any text may be a reference: nothing here validates
// one. Three forms are made: a real reference "OpaqueRef:" + a random
// version-4 UUID in lower case, the null reference "OpaqueRef:NULL", and a
// dummy reference "DummyRef:|<uuid>|<name>".
//
// Everything is a pure function of its arguments except `make` and
// `make_dummy`, which draw a fresh UUID (thread-safe).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rpc/src/lib/rpc.h"

namespace q4::ref {

template <class C>
struct t {
  std::string text;
  bool operator==(const t&) const = default;
};
// The data model's converters rely on a reference being its text alone.
static_assert(std::is_standard_layout_v<t<void>>);

inline constexpr std::string_view ref_prefix = "OpaqueRef:";
inline constexpr std::string_view null_text = "OpaqueRef:NULL";
inline constexpr std::string_view dummy_sep = "|";
inline constexpr std::string_view dummy_prefix = "DummyRef:";

// The text split at the first two occurrences of the separator: (before the
// first, between the two, after the second; further separators kept). Absent
// when the separator occurs fewer than two times.
std::optional<std::array<std::string, 3>> cut_in_three(std::string_view sep, std::string_view text);

// Untyped forms of the functions below, over the reference text.
std::string make_text();
std::string make_dummy_text(std::string_view name);
bool is_dummy(std::string_view r);
// Throw Failure("Ref.name_of_dummy: <r> is not a valid dummy reference") and
// Failure("Ref.pretty_string_of_dummy: <r> is not a valid dummy reference")
// when the text does not cut in three at "|"; the prefix is not checked.
std::string name_of_dummy(std::string_view r);
std::string pretty_string_of_dummy(std::string_view r);
// A 14-character display form: "R:" or "D:" and the UUID's first two groups
// ("R:1a2b3c4d5e6f"); a text too short for that is returned as it stands
// (for a dummy, its pretty form). Throws what `pretty_string_of_dummy` throws
// for a text that begins with "DummyRef:".
std::string really_pretty_and_small(std::string_view r);

// A new real reference.
template <class C>
t<C> make() {
  return {make_text()};
}
template <class C>
t<C> null() {
  return {std::string(null_text)};
}
template <class C>
const std::string& string_of(const t<C>& r) {
  return r.text;
}
template <class C>
t<C> of_string(std::string s) {
  return {std::move(s)};
}
template <class C>
t<C> make_dummy(std::string_view name) {
  return {make_dummy_text(name)};
}
template <class C>
bool is_dummy(const t<C>& r) {
  return is_dummy(std::string_view(r.text));
}
template <class C>
std::string name_of_dummy(const t<C>& r) {
  return name_of_dummy(std::string_view(r.text));
}
template <class C>
std::string pretty_string_of_dummy(const t<C>& r) {
  return pretty_string_of_dummy(std::string_view(r.text));
}
template <class C>
std::string really_pretty_and_small(const t<C>& r) {
  return really_pretty_and_small(std::string_view(r.text));
}

// The reference rule of the value encoding: a String holding the text, and
// any String back (Failure("Expected string, got '<value>'") otherwise).
template <class C>
rpc::Value rpc_of_t(const t<C>& r) {
  return rpc::Value::String(r.text);
}
template <class C>
t<C> t_of_rpc(const rpc::Value& v) {
  return {rpc::string_of_rpc(v)};
}

}  // namespace q4::ref
