// Turning captured return addresses into frames. With the toolchain's
// libbacktrace the debug information gives file and line (and inlined
// callers); without it, or for code without debug information, the frame
// names the function and its offset, or the module and its offset, with line 0.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "backtrace/lib/backtrace.h"

#ifdef Q4_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace q4::backtrace {
namespace {

struct located {
  std::string filename;
  std::int64_t line;
};

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(symbol);
}

std::string hex(std::uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The symbol containing `pc` and its start, from the dynamic symbol table.
bool dynamic_symbol(std::uintptr_t pc, std::string& name, std::uintptr_t& start, std::string& module,
                    std::uintptr_t& base) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(pc), &info)) return false;
  module = info.dli_fname ? info.dli_fname : "";
  if (auto slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
  base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  name = info.dli_sname ? info.dli_sname : "";
  start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  return true;
}

#ifdef Q4_HAVE_LIBBACKTRACE
// Every query of the symboliser state runs under this lock, which needs no
// construction: no thread is ever inside the making of it.
constinit std::mutex symboliser_lock;
static_assert(std::is_trivially_destructible_v<std::mutex>, "the lock must outlive exit");

// Fork handlers take the lock before a fork and release it after, in the
// parent and in the child: a fork waits for the query in progress, if any, and
// the child finds the lock free and the state whole, however many threads of
// the parent were symbolising. They are registered when the program is
// loaded, before any thread can symbolise: registered by the first query, they
// could miss a fork already under way (its prepare step having begun), whose
// child would then find the lock held by a thread it does not have.
// (Registration fails only for want of memory; a child forked during a query
// would then hang at its first one.) The priority puts this lock last in the
// order the logging library's handlers keep (brel-idl/lib/debug.cpp): its
// prepare handler runs after theirs.
[[gnu::constructor(101)]] void register_fork_handlers() {
  auto release = [] { symboliser_lock.unlock(); };
  (void)::pthread_atfork([] { symboliser_lock.lock(); }, release, release);
}

// The symboliser state, made on first use and never freed; null when it
// cannot be made. Callers hold symboliser_lock. The state is libbacktrace's
// single-threaded kind: with the threaded kind, every thread that makes the
// first query of a compilation unit while others do reads and keeps its own
// copy of the unit's line and function tables, so memory grew with the number
// of threads symbolising at once. Under one lock each table is read once, and
// a query costs microseconds after that.
backtrace_state* debug_info() {
  static backtrace_state* s = backtrace_create_state(nullptr, 0, [](void*, const char*, int) {}, nullptr);
  return s;
}

struct pc_query {
  std::vector<located> found;
  std::string symbol;
  std::uintptr_t symbol_start = 0;
};
#endif

// The symbol name (mangled) of the function containing `pc`, or empty.
std::string symbol_of(std::uintptr_t pc, std::uintptr_t* start) {
#ifdef Q4_HAVE_LIBBACKTRACE
  pc_query q;
  {
    const std::lock_guard<std::mutex> lock(symboliser_lock);
    if (backtrace_state* s = debug_info()) {
      backtrace_syminfo(
          s, pc,
          [](void* data, std::uintptr_t, const char* name, std::uintptr_t value, std::uintptr_t) {
            auto* q = static_cast<pc_query*>(data);
            if (name) q->symbol = name, q->symbol_start = value;
          },
          [](void*, const char*, int) {}, &q);
    }
  }
  if (!q.symbol.empty()) {
    if (start) *start = q.symbol_start;
    return q.symbol;
  }
#endif
  std::string name, module;
  std::uintptr_t sym_start = 0, base = 0;
  if (dynamic_symbol(pc, name, sym_start, module, base) && !name.empty()) {
    if (start) *start = sym_start;
    return name;
  }
  return {};
}

// Places for one return address, innermost (inlined) first.
std::vector<located> locate(std::uintptr_t return_address) {
  const std::uintptr_t pc = return_address - 1;
#ifdef Q4_HAVE_LIBBACKTRACE
  pc_query q;
  {
    const std::lock_guard<std::mutex> lock(symboliser_lock);
    if (backtrace_state* s = debug_info()) {
      backtrace_pcinfo(
          s, pc,
          [](void* data, std::uintptr_t, const char* file, int line, const char*) {
            if (file) static_cast<pc_query*>(data)->found.push_back({file, line});
            return 0;
          },
          [](void*, const char*, int) {}, &q);
    }
  }
  if (!q.found.empty()) return q.found;
#endif
  std::uintptr_t start = 0;
  std::string symbol = symbol_of(pc, &start);
  if (!symbol.empty()) return {{demangled(symbol.c_str()) + "+" + hex(return_address - start), 0}};
  std::string name, module;
  std::uintptr_t sym_start = 0, base = 0;
  if (dynamic_symbol(pc, name, sym_start, module, base)) return {{module + "+" + hex(return_address - base), 0}};
  return {{hex(return_address), 0}};
}

// True for the frames of the capture itself: what takes the addresses and the
// constructors of the project's classes (the exception base and the
// exceptions derived from it) that lead to it.
bool in_capture(std::uintptr_t return_address) {
  const std::string symbol = symbol_of(return_address - 1, nullptr);
  if (symbol.starts_with("backtrace") || symbol.starts_with("__interceptor_backtrace")) return true;
  if (!symbol.starts_with("_ZN2q4")) return false;
  for (const char* ctor : {"C1E", "C2E", "C1I", "C2I"})
    if (symbol.find(ctor) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<frame> t::frames() const {
  std::vector<frame> out;
  // Frame j belongs to the capture that starts at frame `start`.
  auto is_capture_frame = [this](std::size_t j, std::size_t start) {
    const address* a = std::get_if<address>(&items_[j]);
    return a && (j == start || !a->capture_start) && in_capture(reinterpret_cast<std::uintptr_t>(a->pc));
  };
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (const frame* f = std::get_if<frame>(&items_[i])) {
      out.push_back(*f);
      continue;
    }
    const address& a = std::get<address>(items_[i]);
    if (a.capture_start) {
      std::size_t end = i;
      while (end < items_.size() && is_capture_frame(end, i)) ++end;
      if (end > i) {
        i = end - 1;
        continue;
      }
    }
    for (auto& place : locate(reinterpret_cast<std::uintptr_t>(a.pc)))
      out.push_back(frame{*a.process, std::move(place.filename), place.line});
  }
  return out;
}

}  // namespace q4::backtrace
