// How a method of the management-API client sends one call and reads its
// answer: the caller's rpc function, the answer handling of rpc_wrapper, and
// the method values that the generated class records hold.
//
// A method is data (its wire name, how each argument goes on the wire and how
// the answer is decoded; written by tools/apigen into the client's tables) and
// one thin template that applies the I/O abstraction: nothing per method is
// compiled in the code that calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "rpc/src/lib/rpc.h"
#include "sarn-client/function_ref.h"
#include "sarn-client/io.h"
#include "sarn-types/api/ref.h"

namespace q4::api::codec {
struct Type;
struct Record;
}  // namespace q4::api::codec

namespace q4::client {

// The caller's rpc function: a call in, a computation of its response out.
// Passed with every call and never kept beyond it. The call it is given
// lives as long as the computation it returns, so a deferred computation may
// keep the reference and read the call when it runs.
template <class IO>
using rpc_fn = function_ref<typename IO::template t<rpc::Response>(const rpc::Call&)>;

// A text argument: anything that travels as a String (a text, a reference of
// any class, a date-time text), viewed for the length of the call.
class text {
 public:
  constexpr text() noexcept = default;
  text(const std::string& s) noexcept : s_(s) {}  // NOLINT: implicit, as an argument
  text(std::string_view s) noexcept : s_(s) {}    // NOLINT
  text(const char* s) noexcept : s_(s) {}         // NOLINT
  template <class C>
  text(const ref::t<C>& r) noexcept : s_(r.text) {}  // NOLINT
  std::string_view view() const noexcept { return s_; }

 private:
  std::string_view s_{};
};

namespace detail {

// One wire parameter, or one member of a create Dict (`key` not empty: the
// members of one Dict stand together and travel as one parameter, where the
// first of them stands). `type` encodes the argument from a pointer to it.
struct param {
  const api::codec::Type* type;
  std::string_view key;
  std::string_view type_name;  // as the schema writes it; "session" for the session
};

struct method_entry;

// create_from_record: `create` of the same class record, called with the
// session and the record's `fields` (indices into `record`'s fields) in the
// order of create's Dict.
struct from_record {
  const method_entry* create;
  const api::codec::Record* record;
  std::span<const std::uint16_t> fields;
};

// The client's own parameter and result types: a `text` argument sent as a
// String, and as a DateTime; a raw result, the answer's contents themselves
// (decodes into an rpc::Value, never fails).
extern const api::codec::Type text_type;
extern const api::codec::Type datetime_text_type;
extern const api::codec::Type raw_type;

// A method: constant data, one per method of a class record.
struct method_entry {
  std::string_view wire;  // "VM.start", "Async.VM.start"; create's for create_from_record
  std::string_view name;  // the field in the class record: "start", "create_from_record"
  // The arguments after the rpc function, in order (for create_from_record
  // the session and the record).
  std::span<const param> params;
  const api::codec::Type* result;  // null when the answer is not looked at
  std::string_view result_type;    // "none", "raw" or a type name
  const from_record* from;         // null but for create_from_record
};

// The call the method sends for the arguments (one pointer per argument, to
// the C++ type its param's type encodes). Never throws but for memory.
rpc::Call make_call(const method_entry& m, const void* const* args);

// Decodes the contents of a successful answer into *out, a value-initialised
// result of the method (nothing when its result is none); throws the
// decoder's Failure.
void decode_result(const method_entry& m, const rpc::Value& v, void* out);

// The answer handling of rpc_wrapper: the contents of a success, unexamined.
// A failure whose contents are Enum [String "Fault"; String s] throws
// Failure("INTERNAL ERROR: <s>"); another Enum headed by a String throws
// api_errors::Server_error (code, the further elements as texts), or the
// Failure of string_of_rpc for the first further element that is no String;
// anything else throws Failure("Client.rpc: <contents as rpc::to_string>").
rpc::Value handle_response(rpc::Response r);

}  // namespace detail

// Sends one call of any wire name: calls `rpc` with it at once and binds the
// response to the answer handling (detail::handle_response). A failure raised
// by `rpc` itself passes through before anything is bound.
template <class IO>
typename IO::template t<rpc::Value> rpc_wrapper(rpc_fn<IO> rpc, rpc::Call call) {
  // The function bound to the computation owns the call, so the call lives
  // as long as the computation.
  auto held = std::make_shared<const rpc::Call>(std::move(call));
  auto response = rpc(*held);
  return IO::bind(std::move(response), [held = std::move(held)](rpc::Response r) {
    return IO::return_(detail::handle_response(std::move(r)));
  });
}

// The client record's rpc_wrapper field.
template <class IO>
struct rpc_wrapper_fn {
  typename IO::template t<rpc::Value> operator()(rpc_fn<IO> rpc, std::string name,
                                                 std::vector<rpc::Value> params) const {
    return rpc_wrapper<IO>(rpc, rpc::Call{std::move(name), std::move(params)});
  }
};

namespace detail {

template <class IO, class R>
typename IO::template t<R> apply(rpc_fn<IO> rpc, const method_entry& m, const void* const* args) {
  return IO::bind(rpc_wrapper<IO>(rpc, make_call(m, args)), [e = &m](rpc::Value v) {
    R out{};
    decode_result(*e, v, &out);
    return IO::return_(std::move(out));
  });
}

}  // namespace detail

// A method value of a client built over IO: called with the rpc function and
// the method's arguments, it gives a computation of R (Unit for a method
// whose result is none, the answer's rpc::Value for a raw one). Text
// arguments (texts and references) are `text` views; integers, floats,
// booleans and enumerations go by value, the rest by reference.
template <class IO, class R, class... A>
class method {
 public:
  constexpr explicit method(const detail::method_entry* m) noexcept : m_(m) {}

  typename IO::template t<R> operator()(rpc_fn<IO> rpc, A... a) const {
    const void* args[] = {std::addressof(a)...};
    return detail::apply<IO, R>(rpc, *m_, args);
  }

  const detail::method_entry& entry() const noexcept { return *m_; }

 private:
  const detail::method_entry* m_;
};

}  // namespace q4::client
