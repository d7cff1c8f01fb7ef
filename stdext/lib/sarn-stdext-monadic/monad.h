// Building a monad's operator set from its two primitives.
#pragma once

#include <utility>

namespace q4::monad {

// `Make<Base>` takes a structure whose static members are `bind(m, f)` (first)
// and `return_(x)` (second) and gives bind, the same bind under the infix name
// (`op_bind`, the idiom's `>>=`) and return_, in this order.
template <class Base>
struct Make {
  template <class M, class F>
  static auto bind(M&& m, F&& f) {
    return Base::bind(std::forward<M>(m), std::forward<F>(f));
  }
  template <class M, class F>
  static auto op_bind(M&& m, F&& f) {
    return Base::bind(std::forward<M>(m), std::forward<F>(f));
  }
  template <class X>
  static auto return_(X&& x) {
    return Base::return_(std::forward<X>(x));
  }
};

// The two builders behave identically.
namespace builder {
template <class Base>
using Make = monad::Make<Base>;
}
namespace builder2 {
template <class Base>
using Make = monad::Make<Base>;
}

}  // namespace q4::monad
