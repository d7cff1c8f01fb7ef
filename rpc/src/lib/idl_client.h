// Clients built from an interface declaration: each declared method becomes
// a function that builds a call under the method's wire name, passes it to an
// rpc function and decodes the answer by the result and error descriptions.
//
// Every builder sends the leading Dict of named arguments whenever the method
// has a named parameter, empty when every named argument is an absent option,
// so that servers built by this library accept the call.
#pragma once

#include "rpc/src/lib/idl.h"

namespace q4::idl {

namespace detail {

template <class R, class E, class... A, std::size_t... I>
rpc::Call build_call(const Signature<R, E, A...>& sig, std::string wire_name, std::index_sequence<I...>,
                     const A&... args) {
  rpc::Dict named;
  std::vector<rpc::Value> positional;
  auto add = [&](const auto& p, const auto& a) {
    if (p.name) {
      // Options travel bare, or not at all when absent.
      if (auto m = p.typedef_.ty.node().marshal_member(a)) named.emplace(named.begin(), *p.name, std::move(*m));
    } else {
      positional.push_back(rpcmarshal::marshal(p.typedef_.ty, a));
    }
  };
  (add(std::get<I>(sig.params), args), ...);
  (void)add;
  std::vector<rpc::Value> params;
  params.reserve(positional.size() + 1);
  if (sig.has_named()) params.push_back(rpc::Value::Dict(std::move(named)));
  for (auto& v : positional) params.push_back(std::move(v));
  return rpc::Call{std::move(wire_name), std::move(params)};
}

// Decodes an answer: the result value, or the error value of a failure.
template <class R, class E>
tl::expected<R, E> decode(const Param<R>& result, const Error<E>& err, const rpc::Response& r) {
  if (r.success) {
    auto v = rpcmarshal::unmarshal(result.typedef_.ty, r.contents);
    if (!v) throw MarshalError(v.error());
    return std::move(*v);
  }
  auto e = rpcmarshal::unmarshal(err.def.ty, r.contents);
  if (!e) throw MarshalError(e.error());
  return tl::unexpected<E>(std::move(*e));
}

class ClientBase {
 public:
  void implement(Interface description) { *description_ = std::move(description); }

 protected:
  template <class R, class E, class... A>
  auto caller(const std::string& name, Signature<R, E, A...> sig, Rpcfn rpc) const {
    return [description = description_, name, sig = std::move(sig), rpc = std::move(rpc)](const A&... args) {
      const rpc::Call c = build_call(sig, get_wire_name(*description, name), std::index_sequence_for<A...>{}, args...);
      return decode(sig.result, sig.error, rpc(c));
    };
  }
  std::shared_ptr<std::optional<Interface>> description_ = std::make_shared<std::optional<Interface>>();
};

}  // namespace detail

// Methods answer a result: the result value or the error value.
class GenClient : public detail::ClientBase {
 public:
  template <class R, class E, class... A>
  std::function<tl::expected<R, E>(A...)> declare(const std::string& name, const std::vector<std::string>&,
                                                  Signature<R, E, A...> sig, Rpcfn rpc) const {
    return caller(name, std::move(sig), std::move(rpc));
  }
};

// Methods answer the result value and raise the error's exception.
class GenClientExn : public detail::ClientBase {
 public:
  template <class R, class E, class... A>
  std::function<R(A...)> declare(const std::string& name, const std::vector<std::string>&, Signature<R, E, A...> sig,
                                 Rpcfn rpc) const {
    auto raiser = sig.error.raiser;
    auto call = caller(name, std::move(sig), std::move(rpc));
    return [call = std::move(call), raiser](const A&... args) -> R {
      auto r = call(args...);
      if (!r) std::rethrow_exception(raiser(r.error()));
      return std::move(*r);
    };
  }
};

// As GenClientExn, with the rpc function given once to the builder.
class GenClientExnRpc : public detail::ClientBase {
 public:
  explicit GenClientExnRpc(Rpcfn rpc) : rpc_(std::move(rpc)) {}
  template <class R, class E, class... A>
  std::function<R(A...)> declare(const std::string& name, const std::vector<std::string>& description,
                                 Signature<R, E, A...> sig) const {
    return rpc_exn(name, description, std::move(sig));
  }

 private:
  template <class R, class E, class... A>
  std::function<R(A...)> rpc_exn(const std::string& name, const std::vector<std::string>&,
                                 Signature<R, E, A...> sig) const {
    auto raiser = sig.error.raiser;
    auto call = caller(name, std::move(sig), rpc_);
    return [call = std::move(call), raiser](const A&... args) -> R {
      auto r = call(args...);
      if (!r) std::rethrow_exception(raiser(r.error()));
      return std::move(*r);
    };
  }
  Rpcfn rpc_;
};

// A ready-made error for interfaces without an error type of their own: one
// case, InternalError of a text.
namespace default_error {

struct InternalError {
  std::string text;
  bool operator==(const InternalError&) const = default;
};

class InternalErrorExn : public Exn {
 public:
  explicit InternalErrorExn(std::string text);
  const std::string& text() const noexcept;
};

const rpc::types::Tag<InternalError, std::string>& internal_error_tag();
const rpc::types::Variant<InternalError>& t();
const rpc::types::Def<InternalError>& def();
// Its raiser throws InternalErrorExn itself; its matcher recognises only
// InternalErrorExn.
const Error<InternalError>& error();

}  // namespace default_error

}  // namespace q4::idl
