// Scope-exit actions.
//
// `auto d = q4::defer([&] { ::close(fd); });` runs the action when `d` goes
// out of scope, by normal exit or by an exception, unless `cancel()` was
// called first. The action must not throw: it may run while an exception
// unwinds the stack. What it captures by reference must outlive the guard.
#pragma once

#include <utility>

namespace q4 {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F action) : action_(std::move(action)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) action_();
  }

  // The action will not run.
  void cancel() noexcept { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

template <class F>
Defer<F> defer(F action) {
  return Defer<F>(std::move(action));
}

}  // namespace q4
