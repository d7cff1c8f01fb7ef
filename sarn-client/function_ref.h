// A non-owning view of a callable, for callables that are passed down a call
// and never kept.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace q4::client {

template <class Sig>
class function_ref;

// Refers to the callable it is made from, which must outlive every call
// through the view; the view itself is two words and copies freely. A
// temporary lambda passed straight to a function taking a function_ref lives
// until that function returns, which is all such a function may rely on.
template <class R, class... A>
class function_ref<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, function_ref> && std::is_invocable_r_v<R, F&, A...>)
  function_ref(F&& f) noexcept {  // NOLINT: converts implicitly, as a function argument
    if constexpr (std::is_pointer_v<std::remove_cvref_t<F>> || std::is_function_v<std::remove_reference_t<F>>) {
      target_.fn = reinterpret_cast<void (*)()>(static_cast<R (*)(A...)>(f));
      call_ = [](Target t, A... a) -> R { return reinterpret_cast<R (*)(A...)>(t.fn)(std::forward<A>(a)...); };
    } else {
      target_.obj = const_cast<void*>(static_cast<const volatile void*>(std::addressof(f)));
      call_ = [](Target t, A... a) -> R {
        return std::invoke(*static_cast<std::remove_reference_t<F>*>(t.obj), std::forward<A>(a)...);
      };
    }
  }

  R operator()(A... a) const { return call_(target_, std::forward<A>(a)...); }

 private:
  union Target {
    void* obj;
    void (*fn)();
  };
  Target target_;
  R (*call_)(Target, A...);
};

}  // namespace q4::client
