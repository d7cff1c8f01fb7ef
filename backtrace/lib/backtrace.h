// Per-thread records of where exceptions were raised.
//
// A thread that runs inside `with_backtraces` owns a table that remembers, for
// up to `table_capacity` recent additions, the backtrace recorded for an
// exception. Code that catches an exception marks it with `is_important` (or
// `add`s a backtrace it already has); code far away, typically the logger,
// later asks for it with `get` or `remove` and prints it with `to_string_hum`.
//
// Exceptions are identified by their exception object (`std::exception_ptr`
// equality), never by value. The backtrace of a `q4::Exn` is its raise point,
// captured as return addresses when the exception was constructed; frames are
// symbolised only when they are printed or inspected. Exceptions of other
// kinds carry no raise point and record an empty backtrace.
//
// Tables are strictly per thread: nothing here is shared between threads
// except the process label, which is atomic.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/exn.h"

namespace q4::backtrace {

struct frame {
  std::string process;
  std::string filename;
  std::int64_t line = 0;

  bool operator==(const frame&) const = default;
};

// A backtrace: frames innermost first (the raise point, then its callers).
class t {
 public:
  t() = default;
  explicit t(std::vector<frame> frames);

  // The frames of a raise point, labelled with `process`. The addresses of the
  // capture itself (the exception base's constructor) are left out when the
  // frames are symbolised.
  static t of_raise_point(const RaisePoint& point, std::shared_ptr<const std::string> process);

  bool empty() const noexcept { return items_.empty(); }
  // The frames, symbolising captured addresses. Never throws but for bad_alloc.
  std::vector<frame> frames() const;
  // Appends the frames of `other` after this backtrace's own.
  void append(const t& other);

  // Structural equality: the same frames, or the same captured addresses.
  bool operator==(const t& other) const;

 private:
  struct address {
    std::shared_ptr<const std::string> process;
    void* pc;
    // True for the first address of a raise point.
    bool capture_start;
    bool operator==(const address& o) const { return pc == o.pc && capture_start == o.capture_start && *process == *o.process; }
  };
  std::vector<std::variant<frame, address>> items_;
};

inline const t empty{};

inline constexpr int table_capacity = 100;

// One line per frame, each ending with a newline:
//   "%d/%d %s %s file %s, line %d" (number from 1, count, process label,
//   "Raised at" for the first frame and "Called from" for the others, file
//   name, line). The empty backtrace gives the empty text.
std::string to_string_hum(const t& bt);

// The outcome of `with_backtraces` when the function raised.
struct raised {
  std::exception_ptr exn;
  t backtrace;
};

namespace detail {
// Enters and leaves the calling thread's table; nested scopes share one table.
class scope {
 public:
  scope();
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
};
}  // namespace detail

// Runs `f` with a backtrace table for the calling thread (the thread's current
// table if it is already inside `with_backtraces`). Gives f's result, or the
// exception f raised with the backtrace recorded for it in this thread while f
// ran (empty when none was). Raises nothing itself except std::bad_alloc.
template <class F>
auto with_backtraces(F&& f) -> tl::expected<std::invoke_result_t<F&>, raised>;

// Records the raise point of `e` under `e` in the calling thread's table;
// nothing when the thread has no table. Never throws.
void is_important(const std::exception_ptr& e) noexcept;
// Records `bt` under `e`; nothing when the thread has no table.
void add(const std::exception_ptr& e, const t& bt);
// Every backtrace recorded for `e` in this thread's table joined, oldest first,
// with runs of equal neighbours kept once. Without a table, the one-frame
// warning backtrace naming the thread.
t get(const std::exception_ptr& e);
// As `get`, and the slots of `e` are emptied.
t remove(const std::exception_ptr& e);
// Moves the record of `old_exn` to `new_exn` and throws `new_exn`.
[[noreturn]] void reraise(const std::exception_ptr& old_exn, const std::exception_ptr& new_exn);

// True when the calling thread runs inside `with_backtraces`.
bool has_table() noexcept;
// The raise point of `e` (a `q4::Exn`), or the empty backtrace.
t raise_point_of(const std::exception_ptr& e);

// The process label of captured frames; initially the program's base name
// (a new copy of it at each call of my_name until a label is set). Every
// label given is kept for the life of the process (the distinct ones once,
// unless threads give the same new one at the same time), so that
// reading it takes no lock.
void set_my_name(std::string name);
std::shared_ptr<const std::string> my_name();

// The platform id of the calling thread; in a child of fork, the child's own.
std::int64_t thread_id() noexcept;

template <class F>
auto with_backtraces(F&& f) -> tl::expected<std::invoke_result_t<F&>, raised> {
  using R = std::invoke_result_t<F&>;
  detail::scope table;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    return tl::unexpected<raised>(raised{e, get(e)});
  }
}

}  // namespace q4::backtrace
