/*
 * Backs the failure path of `finally`: records the main function's exception, then logs one thrown
 * by the clean-up.
 */
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"

#include "base/exn.h"
#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"

namespace q4::pervasiveext {

const logs::Source& log_source() noexcept {
  static const logs::Source source{"pervasiveext", "logs from Sarn_stdext_pervasives.Pervasiveext"};
  return source;
}

namespace detail {

// Must run inside a catch block, where std::current_exception is not null.
void main_failed_hook() noexcept { backtrace_hook::is_important(std::current_exception()); }

void cleanup_failed() noexcept {
  // Building the text may throw, which noexcept would turn into termination.
  try {
    logs::warn(log_source(),
               "finally: Error while running cleanup after failure of main function: " + current_exn_text());
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace q4::pervasiveext
