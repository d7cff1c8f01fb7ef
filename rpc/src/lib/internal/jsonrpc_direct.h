// The JSON reader's direct path: a value read straight from text of the
// common shapes (no \u escapes, integers of at most 18 digits, plain floats
// with small exponents, no NaN or Infinity words, nesting within kMaxDepth).
// It gives exactly what the full reader (RapidJSON) gives for such text and
// never raises for bad input: any other text, every error included, gives
// nullopt, and the caller reads it with the full reader, which reports it.
// Internal to the codec.
#pragma once

#include <optional>
#include <string_view>

#include "rpc/src/lib/rpc.h"

namespace q4::jsonrpc::direct {

// `strict`: only blanks may follow the value; otherwise what follows it is
// ignored.
std::optional<rpc::Value> value(std::string_view text, bool strict);

}  // namespace q4::jsonrpc::direct
