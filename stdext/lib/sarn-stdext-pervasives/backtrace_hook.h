// The link from the utility libraries to the per-thread backtrace store.
//
// The utilities must record an exception's backtrace before a clean-up can
// disturb it, but the backtrace library sits above them. The program installs
// the backtrace library's recorder (backtrace::is_important) here at start-up
// (the daemon's main does, in q4d/murane/q4d_murane.cpp); until then
// `is_important` does nothing.
#pragma once

#include <exception>

namespace q4::backtrace_hook {

// Records the backtrace of `e` for the calling thread; must not throw.
using Recorder = void (*)(const std::exception_ptr& e) noexcept;

// Installs `r` (nullptr restores the no-op). Thread-safe.
void set_recorder(Recorder r) noexcept;

// Passes `e` to the installed recorder. Never throws.
void is_important(const std::exception_ptr& e) noexcept;

}  // namespace q4::backtrace_hook
