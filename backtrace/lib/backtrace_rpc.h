// Backtraces of other processes or languages, carried as RPC values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backtrace/lib/backtrace.h"
#include "rpc/src/lib/rpc.h"

namespace q4::backtrace {

// A foreign backtrace: the k-th line belongs to the k-th file.
struct error {
  std::string error;
  std::vector<std::string> files;
  std::vector<std::int64_t> lines;
  bool operator==(const struct error&) const = default;
};

// Dict {"error": String, "files": Enum of String, "lines": Enum of Int}.
rpc::Value rpc_of_error(const error& e);
// Keys are lower-cased before matching and a later key replaces an earlier
// one; other keys are ignored. Throws Failure: "Expecting Rpc.Dict, but found
// '%s'", "Expecting Rpc.Enum, but found '%s'", "Undefined field: Expecting
// '%s'" (lines, then files, then error), or the converters' own failures.
error error_of_rpc(const rpc::Value& v);

namespace foreign {
// One frame per (file, line) pair, labelled `process`; the error text is not
// used. Throws Invalid_argument when the lists differ in length.
t of_error(const std::string& process, const error& e);
// The JSON text read (strictly) as an error, then `of_error`. The JSON
// reader's failures and those of error_of_rpc pass through.
t of_json(const std::string& process, const std::string& json);
}  // namespace foreign

}  // namespace q4::backtrace
