// Allocation counting for benchmark programs. A program that links
// alloc_count.cpp replaces the global operator new by one that counts each
// call on the calling thread and then allocates with malloc; C libraries that
// call malloc themselves (expat, xmlrpc-c) are not counted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

namespace q4::bench {

// Calls of operator new made by this thread so far.
std::size_t allocations() noexcept;

// Counts the allocations of one benchmark's timed loop; `report` sets the
// counter "allocs/MB" (allocations per 2^20 bytes processed).
class Alloc_counter {
 public:
  Alloc_counter() : start_(allocations()) {}
  void report(benchmark::State& state, std::size_t bytes_per_iteration) const {
    const double mb = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration) / (1 << 20);
    if (mb > 0) state.counters["allocs/MB"] = static_cast<double>(allocations() - start_) / mb;
  }

 private:
  std::size_t start_;
};

}  // namespace q4::bench
