#include "backtrace/lib/backtrace.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace q4::backtrace {
namespace {

// One thread's ring of recorded backtraces. Addition number k goes to slot
// k mod table_capacity. Only its own thread touches it, so it has no lock.
// Slots hold their exception strongly; the ring bounds what is kept alive, and
// the whole table is released when the thread leaves its outermost
// `with_backtraces`.
struct table {
  std::array<t, table_capacity> recorded;
  std::array<std::exception_ptr, table_capacity> owners;
  std::uint64_t additions = 0;

  void addition(const std::exception_ptr& e, const t& bt) {
    const std::size_t slot = additions % table_capacity;
    ++additions;
    owners[slot] = e;
    recorded[slot] = bt;
  }

  // Matching slots from the newest to the oldest; `clear` empties them.
  t collect(const std::exception_ptr& e, bool clear) {
    std::vector<t> newest_first;
    const std::uint64_t oldest = additions > table_capacity ? additions - table_capacity : 0;
    for (std::uint64_t k = additions; k > oldest; --k) {
      const std::size_t slot = (k - 1) % table_capacity;
      if (!owners[slot] || owners[slot] != e) continue;
      newest_first.push_back(recorded[slot]);
      if (clear) {
        owners[slot] = nullptr;
        recorded[slot] = t{};
      }
    }
    t joined;
    const t* previous = nullptr;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
      if (previous && *previous == *it) continue;
      joined.append(*it);
      previous = &*it;
    }
    return joined;
  }
};

struct thread_state {
  std::unique_ptr<table> current;
  int depth = 0;
};

thread_state& state() {
  thread_local thread_state s;
  return s;
}

// The process labels given so far, newest first, and the one in use (none:
// the program's base name). A label is never freed, so that reading it takes
// no lock (one held by a reader at a fork would stay held in the child, whose
// first backtrace would then wait for ever) and detached threads may label
// their frames while the process exits. Each label is kept once, unless two
// threads give the same new one at the same time.
struct label {
  std::string text;
  const label* next;  // the label given before
};
constinit std::atomic<const label*> labels{nullptr};
constinit std::atomic<const label*> label_now{nullptr};

t warning() {
  char text[96];
  std::snprintf(text, sizeof text, "(Thread %lld has no backtrace table. Was with_backtraces called?",
                static_cast<long long>(thread_id()));
  return t({frame{*my_name(), text, 0}});
}

}  // namespace

t::t(std::vector<frame> frames) {
  items_.reserve(frames.size());
  for (auto& f : frames) items_.emplace_back(std::move(f));
}

t t::of_raise_point(const RaisePoint& point, std::shared_ptr<const std::string> process) {
  t bt;
  bt.items_.reserve(static_cast<std::size_t>(point.count));
  for (int i = 0; i < point.count; ++i) bt.items_.emplace_back(address{process, point.frames[i], i == 0});
  return bt;
}

void t::append(const t& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }

bool t::operator==(const t& other) const { return items_ == other.items_; }

std::string to_string_hum(const t& bt) {
  const std::vector<frame> frames = bt.frames();
  std::string out;
  const std::size_t n = frames.size();
  for (std::size_t k = 0; k < n; ++k) {
    const frame& f = frames[k];
    out += std::to_string(k + 1) + "/" + std::to_string(n) + " " + f.process + (k == 0 ? " Raised at" : " Called from") +
           " file " + f.filename + ", line " + std::to_string(f.line) + "\n";
  }
  return out;
}

namespace detail {
scope::scope() {
  thread_state& s = state();
  if (s.depth == 0) s.current = std::make_unique<table>();
  ++s.depth;
}
scope::~scope() {
  thread_state& s = state();
  if (--s.depth == 0) s.current.reset();
}
}  // namespace detail

bool has_table() noexcept { return state().current != nullptr; }

t raise_point_of(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Exn& x) {
    return t::of_raise_point(x.raise_point(), my_name());
  } catch (...) {
    return {};
  }
}

void is_important(const std::exception_ptr& e) noexcept {
  table* tbl = state().current.get();
  if (!tbl || !e) return;
  try {
    tbl->addition(e, raise_point_of(e));
  } catch (...) {
    // Out of memory: the mark is lost, the caller goes on.
  }
}

void add(const std::exception_ptr& e, const t& bt) {
  if (table* tbl = state().current.get()) tbl->addition(e, bt);
}

t get(const std::exception_ptr& e) {
  table* tbl = state().current.get();
  return tbl ? tbl->collect(e, false) : warning();
}

t remove(const std::exception_ptr& e) {
  table* tbl = state().current.get();
  return tbl ? tbl->collect(e, true) : warning();
}

void reraise(const std::exception_ptr& old_exn, const std::exception_ptr& new_exn) {
  t bt = remove(old_exn);
  add(new_exn, bt);
  std::rethrow_exception(new_exn);
}

void set_my_name(std::string name) {
  const label* given = labels.load();
  for (const label* l = given; l != nullptr; l = l->next) {
    if (l->text == name) {
      label_now.store(l);
      return;
    }
  }
  auto* fresh = new label{std::move(name), given};
  while (!labels.compare_exchange_weak(fresh->next, fresh)) {
  }
  label_now.store(fresh);
}

std::shared_ptr<const std::string> my_name() {
  // A label is never freed: the pointer owns nothing.
  if (const label* l = label_now.load()) return {std::shared_ptr<const void>(), &l->text};
  return std::make_shared<const std::string>(program_invocation_short_name);
}

namespace {

// Bumped in every child of fork: the forking thread's id cache (the only
// thread a child has) then no longer matches and is read again.
constinit std::atomic<std::uint64_t> fork_generation{0};

// Registered when the program is loaded, before any thread can log: a child
// handler registered later would run after those of the logging path, and a
// fork already under way would miss it. Child handlers run in the order
// registered, so this one runs before any code the program runs in a child.
[[gnu::constructor(101)]] void register_thread_id_fork_handler() {
  (void)::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
}

}  // namespace

std::int64_t thread_id() noexcept {
  // A thread's id never changes within its process: ask the kernel once per
  // thread, and again in a child of fork, where the forking thread goes on
  // under an id of its own.
  struct cached {
    std::uint64_t generation;
    std::int64_t id;
  };
  static thread_local cached c{~std::uint64_t{0}, -1};
  const std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
  if (c.generation != now) c = {now, static_cast<std::int64_t>(::gettid())};
  return c.id;
}

}  // namespace q4::backtrace
