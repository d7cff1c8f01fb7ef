/*
 * Converts a foreign backtrace between its RPC value and `error`, and turns an `error` into a `t`.
 * JSON text becomes an RPC value, then an `error`, then plain frames, so no address is left to
 * symbolise. No state is kept between calls, and malformed input leaves by exception at the step
 * that finds it.
 */
#include "backtrace/lib/backtrace_rpc.h"

#include "rpc/src/lib/jsonrpc.h"

#include <optional>

#include "base/strings.h"

namespace q4::backtrace {
namespace {

const rpc::Enum& enum_of(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Enum)) failwith("Expecting Rpc.Enum, but found '" + rpc::to_string(v) + "'");
  return v.as_enum();
}

template <class T>
T required(const std::optional<T>& field, const char* name) {
  if (!field) failwith(std::string("Undefined field: Expecting '") + name + "'");
  return *field;
}

}  // namespace

// Lists of unequal length are written as they stand: neither this nor error_of_rpc compares them,
// of_error does.
rpc::Value rpc_of_error(const error& e) {
  rpc::Enum files, lines;
  for (const auto& f : e.files) files.push_back(rpc::Value::String(f));
  for (auto l : e.lines) lines.push_back(rpc::Value::Int(l));
  return rpc::Value::Dict({{"error", rpc::Value::String(e.error)},
                           {"files", rpc::Value::Enum(std::move(files))},
                           {"lines", rpc::Value::Enum(std::move(lines))}});
}

error error_of_rpc(const rpc::Value& v) {
  if (!v.is(rpc::Kind::Dict)) failwith("Expecting Rpc.Dict, but found '" + rpc::to_string(v) + "'");
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> files;
  std::optional<std::vector<std::int64_t>> lines;
  for (const auto& [key, value] : v.as_dict()) {
    const std::string k = lowercase_ascii(key);
    if (k == "error") {
      text = rpc::string_of_rpc(value);
    } else if (k == "files") {
      // Filled apart and then assigned whole, so a repeated key replaces the list instead of
      // extending it: "files" [a] followed by "FILES" [b] leaves [b].
      std::vector<std::string> out;
      for (const auto& x : enum_of(value)) out.push_back(rpc::string_of_rpc(x));
      files = std::move(out);
    } else if (k == "lines") {
      std::vector<std::int64_t> out;
      for (const auto& x : enum_of(value)) out.push_back(rpc::int_of_rpc(x));
      lines = std::move(out);
    }
  }
  auto l = required(lines, "lines");
  auto f = required(files, "files");
  return error{required(text, "error"), std::move(f), std::move(l)};
}

namespace foreign {
t of_error(const std::string& process, const error& e) {
  // Must precede the loop, which indexes both lists up to the count of files: two files and one
  // line would read lines[1], past the end.
  if (e.files.size() != e.lines.size()) throw Invalid_argument("List.combine");
  std::vector<frame> frames;
  for (std::size_t i = 0; i < e.files.size(); ++i) frames.push_back(frame{process, e.files[i], e.lines[i]});
  return t(std::move(frames));
}
}  // namespace foreign

t foreign::of_json(const std::string& process, const std::string& json) {
  return of_error(process, error_of_rpc(jsonrpc::of_string(json)));
}

}  // namespace q4::backtrace
