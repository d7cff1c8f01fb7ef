/*
 * Converts date-times and failures to and from RPC values and looks up record fields by key, with
 * both kinds of failed response built through the one failure encoder.
 */
#include "sarn-types/api/value.h"

#include "base/exn.h"
#include "sarn-types/api/codec.h"

namespace q4::api {

namespace date {

rpc::Value rpc_of_iso8601(const iso8601& d) { return rpc::Value::DateTime(d); }

iso8601 iso8601_of_rpc(const rpc::Value& v) {
  if (v.is(rpc::Kind::DateTime)) return v.as_datetime();
  if (v.is(rpc::Kind::String)) return v.as_string();
  failwith("Date.iso8601_of_rpc");
}

}  // namespace date

rpc::Value rpc_of_failure(const failure& f) { return codec::encode_vector(f, string_codec); }

failure failure_of_rpc(const rpc::Value& v) { return codec::decode_vector<std::string>(v, string_codec); }

rpc::Response response_of_failure(const std::string& code, const std::vector<std::string>& params) {
  // The code goes first and the parameters follow in order: code "E" with {"a", "b"} gives {"E",
  // "a", "b"}.
  failure f{code};
  f.insert(f.end(), params.begin(), params.end());
  return rpc::failure(rpc_of_failure(f));
}

rpc::Response response_of_fault(const std::string& code) { return rpc::failure(rpc_of_failure({"Fault", code})); }

const rpc::Value& assocer(std::string_view key, const rpc::Dict& members, const rpc::Value* def) {
  // Members are scanned in order, so the first of duplicate keys wins, and a found member takes
  // precedence over def.
  for (const auto& [k, v] : members)
    if (k == key) return v;
  if (def) return *def;
  failwith("Field " + std::string(key) + " not present in rpc");
}

}  // namespace q4::api
