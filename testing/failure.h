// What a call raises, in the form tests compare.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/exn.h"

namespace q4::test {

// The message of the q4::Failure `f` raises, or "(no failure)" when it
// returns; other exceptions pass through.
template <class F>
std::string failure_of(F&& f) {
  try {
    (void)std::forward<F>(f)();
  } catch (const Failure& e) {
    return e.message();
  }
  return "(no failure)";
}

namespace detail {
// An exception type nothing raises: outcome_text without one of its own.
struct NothingRaised {};
inline constexpr auto no_failure = [](auto&&...) { return std::string("no failure"); };
inline constexpr auto never_called = [](const NothingRaised&) { return std::string(); };
}  // namespace detail

// How `f` ended, as text: `shown(r)` of the result r it returns (`shown()`
// when it returns nothing); `described(e)` of an exception e of type E it
// raises; the text (exn_text) of any other exception. An exception from
// `shown` is treated as one from `f`; one from `described` gives its text
// (exn_text). Nothing escapes.
template <class E, class F, class Shown, class Described>
std::string outcome_text(F&& f, Shown&& shown, Described&& described) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      return std::forward<Shown>(shown)();
    } else {
      return std::forward<Shown>(shown)(std::forward<F>(f)());
    }
  } catch (const E& e) {
    try {
      return std::forward<Described>(described)(e);
    } catch (...) {
      return current_exn_text();
    }
  } catch (...) {
    return current_exn_text();
  }
}

// `shown(r)` of the result r `f` returns, or the text (exn_text) of whatever
// it raises.
template <class F, class Shown>
std::string outcome_text(F&& f, Shown&& shown) {
  return outcome_text<detail::NothingRaised>(std::forward<F>(f), std::forward<Shown>(shown), detail::never_called);
}

// The text (exn_text) of whatever `f` raises, or "no failure" when it returns.
template <class F>
std::string raised_text(F&& f) {
  return outcome_text(std::forward<F>(f), detail::no_failure);
}

// As raised_text, with an exception e of type E shown as `described(e)`.
template <class E, class F, class Described>
std::string raised_text(F&& f, Described&& described) {
  return outcome_text<E>(std::forward<F>(f), detail::no_failure, std::forward<Described>(described));
}

}  // namespace q4::test
