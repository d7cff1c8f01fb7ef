// The readers' direct path: a value, call or response built straight from
// the parser's events, with no signal input in between. It takes the
// documents the full reader accepts without a document type declaration,
// giving what the full reader gives, and writes nothing to stderr. Every
// other document (an error, a declaration, a fault) gives nullopt, and the
// caller reads it again with the full reader, which reports it. Internal to
// the codec.
#pragma once

#include <optional>
#include <string_view>

#include "rpc/src/lib/rpc.h"

namespace q4::xmlrpc::direct {

std::optional<rpc::Value> value(std::string_view text);
std::optional<rpc::Call> call(std::string_view text);
// The value of the one param of a methodResponse in the params form.
std::optional<rpc::Value> response_param(std::string_view text);

}  // namespace q4::xmlrpc::direct
