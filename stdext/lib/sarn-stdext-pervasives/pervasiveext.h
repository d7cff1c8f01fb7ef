// General-purpose helpers: clean-up pairing, optional values, exception
// swallowing, typed discards and function combinators.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "stdext/lib/sarn-stdext-pervasives/logs.h"

namespace q4::pervasiveext {

// The log source of this module: "pervasiveext".
const logs::Source& log_source() noexcept;

namespace detail {
// Runs after the main function of `finally` failed with the exception being
// handled: records its backtrace, then runs the clean-up, logging and
// dropping whatever the clean-up throws.
void main_failed_hook() noexcept;
void cleanup_failed() noexcept;

template <class C>
void cleanup_after_failure(C& c) noexcept {
  main_failed_hook();
  try {
    std::invoke(c);
  } catch (...) {
    cleanup_failed();
  }
}
}  // namespace detail

// Runs `f`, then `c` exactly once whatever happens, and gives f's result.
// When f throws, its exception reaches the caller after `c` has run; if `c`
// throws too, that second exception is logged at warning level as
// "finally: Error while running cleanup after failure of main function: %s"
// and dropped. When f returns and `c` throws, c's exception reaches the
// caller and f's result is lost.
template <class F, class C>
std::invoke_result_t<F&> finally(F&& f, C&& c) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::invoke(f);
    } catch (...) {
      detail::cleanup_after_failure(c);
      throw;
    }
    std::invoke(c);
  } else {
    auto run = [&]() -> R {
      try {
        return std::invoke(f);
      } catch (...) {
        detail::cleanup_after_failure(c);
        throw;
      }
    };
    R r = run();
    std::invoke(c);
    return std::forward<R>(r);
  }
}

// Absent: d; present x: g(x).
template <class U, class G, class T>
U maybe_with_default(U d, G&& g, const std::optional<T>& o) {
  return o ? static_cast<U>(std::invoke(g, *o)) : std::move(d);
}

// Absent stays absent (g is not called); present x becomes present g(x).
template <class G, class T>
auto may(G&& g, const std::optional<T>& o) -> std::optional<std::invoke_result_t<G&, const T&>> {
  if (!o) return std::nullopt;
  return std::invoke(g, *o);
}

// Absent: d; present x: x. (`default` in the idiom; a keyword here.)
template <class T>
T default_(T d, const std::optional<T>& o) {
  return o ? *o : std::move(d);
}

// Calls g(x) for a present x; does nothing for an absent value.
template <class G, class T>
void maybe(G&& g, const std::optional<T>& o) {
  if (o) std::invoke(g, *o);
}

// Runs f; whatever f throws propagates when `b` is true and is dropped
// silently when false.
template <class F>
void reraise_if(bool b, F&& f) {
  try {
    std::invoke(f);
  } catch (...) {
    if (b) throw;
  }
}

// Runs f and drops silently whatever it throws.
template <class F>
void ignore_exn(F&& f) noexcept {
  try {
    std::invoke(f);
  } catch (...) {
  }
}

// Typed discards: a caller states the type it throws away.
inline void ignore_int(std::int64_t) noexcept {}
inline void ignore_int32(std::int32_t) noexcept {}
inline void ignore_int64(std::int64_t) noexcept {}
inline void ignore_string(const std::string&) noexcept {}
inline void ignore_float(double) noexcept {}
inline void ignore_bool(bool) noexcept {}

// f ++ g: the function x -> f(g(x)). The functions are copied into the result.
template <class F, class G>
auto compose(F f, G g) {
  return [f = std::move(f), g = std::move(g)](auto&&... x) -> decltype(auto) {
    return std::invoke(f, std::invoke(g, std::forward<decltype(x)>(x)...));
  };
}

// f $ x: f(x).
template <class F, class X>
decltype(auto) apply(F&& f, X&& x) {
  return std::invoke(std::forward<F>(f), std::forward<X>(x));
}

}  // namespace q4::pervasiveext
