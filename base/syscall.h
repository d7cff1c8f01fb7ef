// Checked system calls.
//
// `check_syscall(name, arg, call)` runs `call`, a callable making one system
// call, and gives its result. A call fails when it gives -1 (any negative
// integer) or a null pointer; `check_syscall` then runs it again while the
// failure is EINTR and raises q4::Unix_error(errno, name, arg) for any other
// error. `check_syscall_once` makes exactly one call and raises on any
// failure, EINTR included, for callers whose contract lets EINTR through.
// `retry_eintr` repeats the call while it fails with EINTR and gives the last
// result back with errno as the call left it, for callers that handle some
// errors themselves (EAGAIN, EEXIST, ...).
//
// Never pass close(2): it must not be repeated after EINTR.
#pragma once

#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/exn.h"

namespace q4 {

namespace syscall_detail {
template <class R>
bool failed(const R& r) noexcept {
  if constexpr (std::is_pointer_v<R>)
    return r == nullptr;
  else
    return r < 0;
}
}  // namespace syscall_detail

template <std::invocable F>
std::invoke_result_t<F> retry_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (!syscall_detail::failed(r) || errno != EINTR) return r;
  }
}

template <std::invocable F>
std::invoke_result_t<F> check_syscall_once(std::string_view name, std::string_view arg, F&& call) {
  auto r = call();
  if (syscall_detail::failed(r)) throw Unix_error(errno, std::string(name), std::string(arg));
  return r;
}

template <std::invocable F>
std::invoke_result_t<F> check_syscall(std::string_view name, std::string_view arg, F&& call) {
  auto r = retry_eintr(call);
  if (syscall_detail::failed(r)) throw Unix_error(errno, std::string(name), std::string(arg));
  return r;
}

}  // namespace q4
