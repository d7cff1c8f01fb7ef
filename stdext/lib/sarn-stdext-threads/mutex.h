// Locks: the platform's non-recursive mutex (std::mutex already offers lock,
// try_lock and unlock) plus `execute`.
#pragma once

#include <mutex>
#include <type_traits>

#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"

namespace q4::threadext::mutex {

using t = std::mutex;

// Takes m, runs f and gives its result. m is released whatever happens; an
// exception from f reaches the caller after the release. f must not take m.
template <class F>
std::invoke_result_t<F&> execute(t& m, F&& f) {
  m.lock();
  return pervasiveext::finally(std::forward<F>(f), [&m] { m.unlock(); });
}

}  // namespace q4::threadext::mutex
