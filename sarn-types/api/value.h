// The head of the management API's data model: the converters of the scalar
// types, date-times and failures that every other converter builds on.
//
// Texts, integers, floats and booleans convert by the value model's own
// converters, re-exported here (rpc/src/lib/rpc.h states what they accept and
// the Failure each throws). Date-times are texts that travel as DateTime and
// are never parsed. Every decoder throws q4::Failure carrying the documented
// message; encoders never throw.
#pragma once

#include <string>
#include <vector>

#include "rpc/src/lib/rpc.h"

namespace q4::api {

using rpc::bool_of_rpc;
using rpc::float_of_rpc;
using rpc::int64_of_rpc;
using rpc::rpc_of_bool;
using rpc::rpc_of_float;
using rpc::rpc_of_int64;
using rpc::rpc_of_string;
using rpc::string_of_rpc;

namespace date {
// A date-time text such as "19700101T00:00:00Z"; unchecked.
using iso8601 = std::string;
// DateTime holding the text.
rpc::Value rpc_of_iso8601(const iso8601& d);
// The text of a DateTime or a String, unchanged; Failure("Date.iso8601_of_rpc")
// for any other value.
iso8601 iso8601_of_rpc(const rpc::Value& v);
}  // namespace date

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

}  // namespace q4::api
