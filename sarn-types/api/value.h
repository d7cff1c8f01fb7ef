// The head of the management API's data model: the value model under the
// data model's name, the converters of the scalar types, date-times and
// failures that every other converter builds on, the date and reference
// modules, and the four helpers of record converters.
//
// Texts, integers, floats and booleans convert by the value model's own
// converters, re-exported here (rpc/src/lib/rpc.h states what they accept and
// the Failure each throws). Date-times are texts that travel as DateTime and
// are never parsed. Every decoder throws q4::Failure carrying the documented
// message; encoders never throw. Everything here keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/src/lib/rpc.h"
#include "sarn-types/api/ref.h"
#include "stdext/lib/sarn-stdext-date/date.h"
#include "stdext/lib/sarn-stdext-monadic/opt.h"

namespace q4::api {

using rpc::Call;
using rpc::Response;
using rpc::Value;

using rpc::bool_of_rpc;
using rpc::float_of_rpc;
using rpc::int64_of_rpc;
using rpc::int_of_rpc;
using rpc::rpc_of_bool;
using rpc::rpc_of_float;
using rpc::rpc_of_int;
using rpc::rpc_of_int64;
using rpc::rpc_of_string;
using rpc::string_of_rpc;

// References: every operation of ref.h, rpc_of_t and t_of_rpc included.
namespace ref = ::q4::ref;

// The date library's operations (stdext/lib/sarn-stdext-date/date.h states
// what each accepts and throws), and the date-time rule of the value
// encoding.
namespace date {
using q4::date::iso8601;
using q4::date::rfc822;

using q4::date::assert_utc;
using q4::date::epoch;
using q4::date::of_float;
using q4::date::of_string;
using q4::date::rfc822_of_float;
using q4::date::rfc822_to_string;
using q4::date::to_float;
using q4::date::to_string;

// DateTime holding the text.
rpc::Value rpc_of_iso8601(const iso8601& d);
// The text of a DateTime or a String, unchanged; Failure("Date.iso8601_of_rpc")
// for any other value.
iso8601 iso8601_of_rpc(const rpc::Value& v);
}  // namespace date

// The date-time decoder also at the top of the data model, where the client's
// callers name it.
using date::iso8601_of_rpc;

// The type the schema calls `datetime`.
using datetime = date::iso8601;
inline rpc::Value rpc_of_datetime(const datetime& d) { return date::rpc_of_iso8601(d); }
inline datetime datetime_of_rpc(const rpc::Value& v) { return date::iso8601_of_rpc(v); }

// An error code followed by its parameters: an Enum of Strings both ways
// (the set rule over texts).
using failure = std::vector<std::string>;
rpc::Value rpc_of_failure(const failure& f);
failure failure_of_rpc(const rpc::Value& v);

// A failed response carrying Enum [String code; String param; ...].
rpc::Response response_of_failure(const std::string& code, const std::vector<std::string>& params);
// A failed response carrying Enum [String "Fault"; String code].
rpc::Response response_of_fault(const std::string& code);

// f applied to the members of a Dict, giving f's result; Failure("Expected
// Dictionary") for any other value. f's exceptions pass through.
template <class F>
decltype(auto) on_dict(F&& f, const rpc::Value& v) {
  if (!v.is(rpc::Kind::Dict)) failwith("Expected Dictionary");
  return std::invoke(std::forward<F>(f), v.as_dict());
}

// Absent for absent, f(x) for a present x.
template <class F, class T>
auto opt_map(F&& f, const std::optional<T>& x) {
  return opt::map(std::forward<F>(f), x);
}

// The present values of xs, in their order.
template <class T>
std::vector<T> loop(std::vector<std::optional<T>> xs) {
  std::vector<T> out;
  for (auto& x : xs)
    if (x) out.push_back(std::move(*x));
  return out;
}

// The value of the first member whose key is `key` (compared exactly, case
// included); when no member has it, *def; when def is null too,
// Failure("Field <key> not present in rpc"). The result refers into
// `members` or to *def and lives as long as they do.
const rpc::Value& assocer(std::string_view key, const rpc::Dict& members, const rpc::Value* def = nullptr);

}  // namespace q4::api
