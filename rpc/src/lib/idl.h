// Interfaces described once, as data, from which servers and clients are
// built.
//
// An interface is an `Interface` description plus methods, each declared with
// a `Signature` made of parameter descriptions (`Param`) ending in a result
// and an `Error`: `arrow(p1, arrow(p2, returning(r, e)))`. A server builder
// (`GenServer`, `GenServerExn`) yields a table of handlers keyed by wire
// name; `server` turns the table into one dispatch function. The client
// builders (idl_client.h) yield functions that send calls through an rpc
// function.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "rpc/src/lib/rpcmarshal.h"

namespace q4::idl {

// A required argument that is missing or does not unmarshal; an answer that
// does not unmarshal.
class MarshalError : public Exn {
 public:
  explicit MarshalError(std::string message);
  const std::string& message() const noexcept;
};

// A call for a wire name that the dispatch table does not hold.
class UnknownMethod : public Exn {
 public:
  explicit UnknownMethod(std::string name);
  const std::string& method() const noexcept;
};

// Declared methods that were never bound (bare names, in no order).
class UnboundImplementation : public Exn {
 public:
  explicit UnboundImplementation(std::vector<std::string> names);
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  std::vector<std::string> names_;
};

// A binder run before the builder had an interface description.
class NoDescription : public Exn {
 public:
  NoDescription();
};

// One parameter or result of a method. A named parameter travels as a member
// of the call's leading Dict; a positional one as a parameter of its own.
template <class T>
struct Param {
  std::optional<std::string> name;
  std::vector<std::string> description;
  rpc::types::Def<T> typedef_;
  std::optional<rpc::Version> version;

  // True when the parameter's type is an option description.
  bool is_optional() const { return typedef_.ty.kase() == rpc::types::Case::Option; }
};

// Param.mk: without description lines, the type's own are used.
template <class T>
Param<T> mk(rpc::types::Def<T> def, std::optional<std::string> name = std::nullopt,
            std::optional<std::vector<std::string>> description = std::nullopt,
            std::optional<rpc::Version> version = std::nullopt) {
  std::vector<std::string> lines = description ? std::move(*description) : def.description;
  return Param<T>{std::move(name), std::move(lines), std::move(def), std::move(version)};
}

// The description of a whole interface.
struct Interface {
  std::string name;
  std::optional<std::string> namespace_;
  std::vector<std::string> description;
  rpc::Version version;
};

// The error side of an interface.
template <class E>
struct Error {
  rpc::types::Def<E> def;
  // The exception that stands for an error value.
  std::function<std::exception_ptr(const E&)> raiser;
  // Which exceptions become failure responses, and carrying what.
  std::function<std::optional<E>(const std::exception_ptr&)> matcher;
};

// A method's signature: its parameters in declaration order, its result and
// its error.
template <class R, class E, class... A>
struct Signature {
  std::tuple<Param<A>...> params;
  Param<R> result;
  Error<E> error;

  // True when at least one parameter has a name.
  bool has_named() const {
    return std::apply([](const auto&... p) { return (false || ... || p.name.has_value()); }, params);
  }
};

template <class R, class E>
Signature<R, E> returning(Param<R> result, Error<E> error) {
  return Signature<R, E>{{}, std::move(result), std::move(error)};
}

template <class P, class R, class E, class... A>
Signature<R, E, P, A...> arrow(Param<P> p, Signature<R, E, A...> rest) {
  return Signature<R, E, P, A...>{std::tuple_cat(std::make_tuple(std::move(p)), std::move(rest.params)),
                                  std::move(rest.result), std::move(rest.error)};
}

// "ns.method" under a namespace, else the bare method name.
std::string get_wire_name(const std::optional<Interface>& description, const std::string& name);

// Takes the next argument of a call: the value and the call that remains.
// Throws Failure("Can't happen by construction") when a name is given for a
// method without named parameters.
Result<std::pair<rpc::Value, rpc::Call>> get_arg(const rpc::Call& call, bool has_named,
                                                 const std::optional<std::string>& name, bool is_optional);

using Handler = std::function<rpc::Response(const rpc::Call&)>;
using Rpcfn = std::function<rpc::Response(const rpc::Call&)>;

// Bindings from method name to an optional handler, oldest first. Several
// bindings may exist for one name; a lookup sees the most recent.
struct ServerImplementation {
  std::vector<std::pair<std::string, std::optional<Handler>>> bindings;

  void add(std::string name, std::optional<Handler> h) { bindings.emplace_back(std::move(name), std::move(h)); }
  // Removes the most recent binding of the name, if any.
  void remove(const std::string& name);
};

// The dispatch function over a snapshot of the table. Throws
// UnboundImplementation when a declared method has no handler. The function
// throws UnknownMethod for a name it does not hold; the handlers' own
// exceptions pass through. It may be called from many threads at once.
Rpcfn server(const ServerImplementation& table);

// One table holding every binding of the given ones, in list order.
ServerImplementation combine(const std::vector<std::shared_ptr<ServerImplementation>>& tables);

namespace detail {

// Reads every parameter of the signature from the call, in declaration order.
template <class R, class E, class... A, std::size_t... I>
std::tuple<A...> fetch_args(const Signature<R, E, A...>& sig, bool has_named, const rpc::Call& call,
                            std::index_sequence<I...>) {
  rpc::Call rest = call;
  [[maybe_unused]] std::tuple<std::optional<A>...> got;
  auto fetch_one = [&](const auto& p, auto& slot) {
    auto arg = get_arg(rest, has_named, p.name, p.is_optional());
    if (!arg) throw MarshalError(arg.error());
    auto v = rpcmarshal::unmarshal(p.typedef_.ty, arg->first);
    if (!v) throw MarshalError(v.error());
    slot = std::move(*v);
    rest = std::move(arg->second);
  };
  (fetch_one(std::get<I>(sig.params), std::get<I>(got)), ...);
  (void)fetch_one;
  return std::tuple<A...>(std::move(*std::get<I>(got))...);
}

// The builder state shared by a builder and its binders.
struct BuilderState {
  std::shared_ptr<ServerImplementation> table = std::make_shared<ServerImplementation>();
  std::optional<Interface> description;
};

template <class Impl>
class Binder {
 public:
  Binder(std::shared_ptr<BuilderState> state, std::string name,
         std::function<Handler(Impl, std::optional<Interface>)> make)
      : state_(std::move(state)), name_(std::move(name)), make_(std::move(make)) {}

  // Registers the implementation under the method's wire name.
  void operator()(Impl impl) const {
    if (!state_->description) throw NoDescription();
    Handler h = make_(std::move(impl), state_->description);
    state_->table->remove(name_);
    state_->table->add(get_wire_name(state_->description, name_), std::move(h));
  }

 private:
  std::shared_ptr<BuilderState> state_;
  std::string name_;
  std::function<Handler(Impl, std::optional<Interface>)> make_;
};

}  // namespace detail

// Server builder whose implementations return a result: a success value or
// an error value. Nothing is caught: marshalling errors and the
// implementation's exceptions leave the handler.
class GenServer {
 public:
  std::shared_ptr<ServerImplementation> implement(Interface description) {
    state_->description = std::move(description);
    return state_->table;
  }

  template <class R, class E, class... A>
  detail::Binder<std::function<tl::expected<R, E>(A...)>> declare(const std::string& name,
                                                                   const std::vector<std::string>& /*description*/,
                                                                   Signature<R, E, A...> sig) {
    state_->table->add(name, std::nullopt);
    using Impl = std::function<tl::expected<R, E>(A...)>;
    return detail::Binder<Impl>(state_, name, [sig = std::move(sig)](Impl f, std::optional<Interface>) -> Handler {
      const bool named = sig.has_named();
      return [sig, named, f = std::move(f)](const rpc::Call& call) {
        auto args = detail::fetch_args(sig, named, call, std::index_sequence_for<A...>{});
        auto r = std::apply(f, std::move(args));
        if (r) return rpc::success(rpcmarshal::marshal(sig.result.typedef_.ty, std::move(*r)));
        return rpc::failure(rpcmarshal::marshal(sig.error.def.ty, std::move(r.error())));
      };
    });
  }

 private:
  std::shared_ptr<detail::BuilderState> state_ = std::make_shared<detail::BuilderState>();
};

// Server builder whose implementations return their value and raise their
// errors. Any exception raised while the arguments are read or the
// implementation runs is offered to the error's matcher: a match becomes a
// failure response, anything else leaves the handler unchanged.
class GenServerExn {
 public:
  std::shared_ptr<ServerImplementation> implement(Interface description) {
    state_->description = std::move(description);
    return state_->table;
  }

  template <class R, class E, class... A>
  detail::Binder<std::function<R(A...)>> declare(const std::string& name,
                                                 const std::vector<std::string>& /*description*/,
                                                 Signature<R, E, A...> sig) {
    state_->table->add(name, std::nullopt);
    using Impl = std::function<R(A...)>;
    return detail::Binder<Impl>(state_, name, [sig = std::move(sig)](Impl f, std::optional<Interface>) -> Handler {
      const bool named = sig.has_named();
      return [sig, named, f = std::move(f)](const rpc::Call& call) {
        try {
          auto args = detail::fetch_args(sig, named, call, std::index_sequence_for<A...>{});
          return rpc::success(rpcmarshal::marshal(sig.result.typedef_.ty, std::apply(f, std::move(args))));
        } catch (...) {
          auto e = std::current_exception();
          auto matched = sig.error.matcher(e);
          if (!matched) throw;
          return rpc::failure(rpcmarshal::marshal(sig.error.def.ty, std::move(*matched)));
        }
      };
    });
  }

 private:
  std::shared_ptr<detail::BuilderState> state_ = std::make_shared<detail::BuilderState>();
};

// Error.Make: an error description whose raiser gives an exception carrying
// the error value, and whose matcher recognises that exception and otherwise
// asks `internal_error_of`.
template <class E>
class ErrorExn : public Exn {
 public:
  explicit ErrorExn(E value) : Exn("Idl.Error.Make(T).Exn", {ExnArg::opaque()}), value_(std::move(value)) {}
  const E& value() const noexcept { return value_; }

 private:
  E value_;
};

template <class E>
Error<E> make_error(rpc::types::Def<E> t, std::function<std::optional<E>(const std::exception_ptr&)> internal_error_of) {
  Error<E> err{std::move(t), nullptr, nullptr};
  err.raiser = [](const E& e) { return std::make_exception_ptr(ErrorExn<E>(e)); };
  err.matcher = [internal_error_of = std::move(internal_error_of)](const std::exception_ptr& ep) -> std::optional<E> {
    try {
      std::rethrow_exception(ep);
    } catch (const ErrorExn<E>& x) {
      return x.value();
    } catch (...) {
      return internal_error_of(ep);
    }
  };
  return err;
}

}  // namespace q4::idl
