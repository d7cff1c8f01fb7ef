// Helpers over optional values (`std::optional`).
//
// Every function is pure apart from the effects of the functions it is given,
// whose exceptions pass through unchanged; only `unbox` raises by itself.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-monadic/monad.h"

namespace q4::opt {

// none when o is none; f(x) (itself optional) when o is some x.
template <class T, class F>
auto bind(const std::optional<T>& o, F&& f) -> std::invoke_result_t<F&, const T&> {
  if (!o) return std::nullopt;
  return std::invoke(f, *o);
}

// some x. (`return` in the idiom; a keyword here.)
template <class T>
std::optional<std::decay_t<T>> return_(T&& x) {
  return std::optional<std::decay_t<T>>(std::forward<T>(x));
}

namespace detail {
struct Primitives {
  template <class M, class F>
  static auto bind(M&& m, F&& f) {
    return opt::bind(std::forward<M>(m), std::forward<F>(f));
  }
  template <class X>
  static auto return_(X&& x) {
    return opt::return_(std::forward<X>(x));
  }
};
}  // namespace detail

// The option monad: bind, op_bind (`>>=`) and return_.
using Monad = monad::Make<detail::Primitives>;

// The `>>=` operator over optionals, for code that opens this namespace.
namespace infix {
template <class T, class F>
auto operator>>=(const std::optional<T>& o, F&& f) {
  return opt::bind(o, std::forward<F>(f));
}
}  // namespace infix

template <class F, class T>
void iter(F&& f, const std::optional<T>& o) {
  if (o) std::invoke(f, *o);
}

template <class F, class T>
auto map(F&& f, const std::optional<T>& o) -> std::optional<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  if (!o) return std::nullopt;
  return std::invoke(f, *o);
}

// x for some x; d for none. (`default` in the idiom.)
template <class T>
T default_(T d, const std::optional<T>& o) {
  return o ? *o : std::move(d);
}

// x for some x. Raises q4::Not_found for none.
template <class T>
T unbox(const std::optional<T>& o) {
  if (!o) throw Not_found();
  return *o;
}

template <class T>
bool is_boxed(const std::optional<T>& o) noexcept {
  return o.has_value();
}
template <class T>
bool is_some(const std::optional<T>& o) noexcept {
  return is_boxed(o);
}
template <class T>
bool is_none(const std::optional<T>& o) noexcept {
  return !o.has_value();
}

template <class T>
std::vector<T> to_list(const std::optional<T>& o) {
  if (!o) return {};
  return {*o};
}

// f(acc, x) for some x; acc for none.
template <class F, class A, class T>
A fold_left(F&& f, A acc, const std::optional<T>& o) {
  if (!o) return acc;
  return std::invoke(f, std::move(acc), *o);
}

// f(x, acc) for some x; acc for none.
template <class F, class T, class A>
A fold_right(F&& f, const std::optional<T>& o, A acc) {
  if (!o) return acc;
  return std::invoke(f, *o, std::move(acc));
}

template <class T>
std::optional<T> join(const std::optional<std::optional<T>>& oo) {
  if (!oo) return std::nullopt;
  return *oo;
}

// some f() when f returns; none when it throws anything. Never throws.
template <class F>
auto of_exception(F&& f) noexcept -> std::optional<std::decay_t<std::invoke_result_t<F&>>> {
  try {
    return std::invoke(f);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace q4::opt
