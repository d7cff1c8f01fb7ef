/*
 * Turns method entries into wire calls and answers back into values or exceptions, with the
 * parameter tables driving the work. A call starts in make_call, which encodes each argument
 * through its param's type; an entry with `from` set is first rewritten as a call of its `create`
 * entry. On the way back, handle_response unwraps a success or throws, and decode_result then
 * fills the typed result.
 */
#include "sarn-client/client.h"

#include <array>

#include "base/exn.h"
#include "sarn-consts/api_errors.h"
#include "sarn-types/api/tables.h"

namespace q4::client {

constinit const client_t<Id> Client = ClientF<Id>();

void server_failure(std::string code, std::vector<std::string> params) {
  throw api_errors::Server_error(std::move(code), std::move(params));
}

namespace detail {

namespace {

rpc::Value encode_text(const void* x) {
  return rpc::Value::String(std::string(static_cast<const text*>(x)->view()));
}
rpc::Value encode_datetime_text(const void* x) {
  return rpc::Value::DateTime(std::string(static_cast<const text*>(x)->view()));
}
void decode_raw(const rpc::Value& v, void* x) { *static_cast<rpc::Value*>(x) = v; }
rpc::Value encode_raw(const void* x) { return *static_cast<const rpc::Value*>(x); }

// Compares addresses, so a type counts as text only if it is one of these two objects.
bool is_text(const api::codec::Type* t) { return t == &text_type || t == &datetime_text_type; }

// The most arguments a method takes (VM.create: the session and 49 fields).
constexpr std::size_t kMaxArgs = 64;

// args[0] is the session and args[1] the record. Record field i feeds create's parameter i + 1, so
// `fields` may hold at most 63 entries.
rpc::Call call_from_record(const method_entry& m, const void* const* args) {
  const from_record& f = *m.from;
  const method_entry& create = *f.create;
  std::array<const void*, kMaxArgs> create_args{};
  // Declared outside the loop because create_args points into it until make_call has encoded
  // everything.
  std::array<text, kMaxArgs> views{};
  create_args[0] = args[0];
  for (std::size_t i = 0; i < f.fields.size(); ++i) {
    const void* member = f.record->fields[f.fields[i]].get(args[1]);
    if (is_text(create.params[i + 1].type)) {
      // A reference is its text alone (sarn-types/api/ref.h).
      views[i] = text(*static_cast<const std::string*>(member));
      create_args[i + 1] = &views[i];
    } else {
      create_args[i + 1] = member;
    }
  }
  return make_call(create, create_args.data());
}

}  // namespace

// The decoder slot is null: the text types serve for arguments, not results.
const api::codec::Type text_type{nullptr, &encode_text};
const api::codec::Type datetime_text_type{nullptr, &encode_datetime_text};
const api::codec::Type raw_type{&decode_raw, &encode_raw};

rpc::Call make_call(const method_entry& m, const void* const* args) {
  if (m.from) return call_from_record(m, args);
  rpc::Call call{std::string(m.wire), {}};
  call.params.reserve(m.params.size());
  // The value m.params.size() means no Dict yet. Keys "", "a", "b" give two wire parameters: the
  // plain value, then at index 1 a Dict of a and b.
  std::size_t dict = m.params.size();
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    const param& p = m.params[i];
    rpc::Value v = p.type->encode(args[i]);
    if (p.key.empty()) {
      call.params.push_back(std::move(v));
      continue;
    }
    if (dict == m.params.size()) {
      dict = call.params.size();
      call.params.push_back(rpc::Value::Dict({}));
    }
    call.params[dict].as_dict().emplace_back(std::string(p.key), std::move(v));
  }
  return call;
}

void decode_result(const method_entry& m, const rpc::Value& v, void* out) {
  if (m.result) m.result->decode(v, out);
}

rpc::Value handle_response(rpc::Response r) {
  if (r.success) return std::move(r.contents);
  const rpc::Value& v = r.contents;
  if (v.is(rpc::Kind::Enum) && !v.as_enum().empty() && v.as_enum()[0].is(rpc::Kind::String)) {
    const rpc::Enum& e = v.as_enum();
    if (e.size() == 2 && e[0].as_string() == "Fault" && e[1].is(rpc::Kind::String))
      throw Failure("INTERNAL ERROR: " + e[1].as_string());
    std::vector<std::string> params;
    // Cannot wrap below zero, as the Enum was found non-empty above.
    params.reserve(e.size() - 1);
    for (std::size_t i = 1; i < e.size(); ++i) params.push_back(rpc::string_of_rpc(e[i]));
    // Does not return. A lone "Fault" with no text also ends here, as a code without parameters.
    server_failure(e[0].as_string(), std::move(params));
  }
  throw Failure("Client.rpc: " + rpc::excerpt(v));
}

}  // namespace detail

}  // namespace q4::client
