/*
 * Writes frames and backtraces as S-expressions and reads them back with strict checks. Writing
 * nests field pairs in a record and records in a list; reading walks the same shape downwards, and
 * a mismatch goes through refuse, which throws with the offending subexpression attached. No state
 * outlives a call.
 */
#include "backtrace/lib/backtrace_sexp.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.h"

namespace q4::backtrace {
namespace {

constexpr const char* kFrameLoc = "backtrace/lib/backtrace.h.frame_of_sexp";
constexpr const char* kTLoc = "backtrace/lib/backtrace.h.t_of_sexp";
// A name's index here is the k that frame_of_sexp tests when it stores a value, so a new order
// must be made in both places. Missing fields are listed in this order too.
constexpr std::array<const char*, 3> kFields = {"process", "filename", "line"};

[[noreturn]] void refuse(const std::string& loc, const std::string& what, const sexp::t& s) {
  throw sexp::Of_sexp_error(loc + ": " + what, s);
}

const std::string& string_of_sexp(const sexp::t& s) {
  if (!s.is_atom()) refuse("string_of_sexp", "atom expected, got a list", s);
  return s.as_atom();
}

std::int64_t int_of_sexp(const sexp::t& s) {
  if (!s.is_atom()) refuse("int_of_sexp", "atom expected, got a list", s);
  auto n = parse_int(s.as_atom());
  if (!n) refuse("int_of_sexp", "not an integer", s);
  return *n;
}

sexp::t field(const char* name, std::string value) {
  return sexp::t::list({sexp::t::atom(name), sexp::t::atom(std::move(value))});
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace

sexp::t sexp_of_frame(const frame& f) {
  return sexp::t::list({field("process", f.process), field("filename", f.filename),
                        field("line", std::to_string(f.line))});
}

// frames() expands captured addresses, so the result holds plain frames; read back, it differs
// under == from a backtrace that held addresses.
sexp::t sexp_of_t(const t& bt) {
  std::vector<sexp::t> items;
  for (const frame& f : bt.frames()) items.push_back(sexp_of_frame(f));
  return sexp::t::list(std::move(items));
}

frame frame_of_sexp(const sexp::t& s) {
  if (s.is_atom()) refuse(kFrameLoc, "record expected, got an atom", s);
  frame f;
  std::array<bool, kFields.size()> seen{};
  std::vector<std::string> duplicates, unexpected;
  for (const sexp::t& fld : s.as_list()) {
    // The tests run left to right: as_list needs a list, and [0] needs the size to be known.
    if (fld.is_atom() || fld.as_list().size() != 2 || !fld.as_list()[0].is_atom())
      refuse(kFrameLoc, "a record field is a pair (name value) whose name is an atom", fld);
    const std::string& name = fld.as_list()[0].as_atom();
    const sexp::t& value = fld.as_list()[1];
    std::size_t k = 0;
    while (k < kFields.size() && name != kFields[k]) ++k;
    if (k == kFields.size()) {
      unexpected.push_back(name);
      continue;
    }
    if (seen[k]) {
      duplicates.push_back(name);
      continue;
    }
    seen[k] = true;
    if (k == 0) f.process = string_of_sexp(value);
    if (k == 1) f.filename = string_of_sexp(value);
    if (k == 2) f.line = int_of_sexp(value);
  }
  // One kind of fault is reported at a time: `line` given twice beside an unknown `foo` names just
  // the duplicate.
  if (!duplicates.empty()) refuse(kFrameLoc, "duplicate fields: " + joined(duplicates), s);
  if (!unexpected.empty()) refuse(kFrameLoc, "unexpected fields: " + joined(unexpected), s);
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < kFields.size(); ++k)
    if (!seen[k]) missing.emplace_back(kFields[k]);
  if (!missing.empty()) refuse(kFrameLoc, "missing fields: " + joined(missing), s);
  return f;
}

t t_of_sexp(const sexp::t& s) {
  if (s.is_atom()) refuse(kTLoc, "list expected, got an atom", s);
  std::vector<frame> frames;
  for (const sexp::t& item : s.as_list()) frames.push_back(frame_of_sexp(item));
  return t(std::move(frames));
}

}  // namespace q4::backtrace
