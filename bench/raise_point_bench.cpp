// What the raise point costs an exception: construction with and without the
// capture of return addresses, a throw and catch, and the later steps that
// only logging pays (marking and symbolising).
#include <benchmark/benchmark.h>
#include <execinfo.h>

#include "backtrace/lib/backtrace.h"
#include "base/exn.h"

namespace {

// Calls nest `depth` frames deep before running `f`, so captures see a stack
// of realistic height.
template <class F>
[[gnu::noinline]] void at_depth(int depth, const F& f) {
  if (depth == 0) {
    f();
    return;
  }
  at_depth(depth - 1, f);
  benchmark::ClobberMemory();
}

void BM_Construct(benchmark::State& state) {
  at_depth(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      q4::Not_found e;
      benchmark::DoNotOptimize(e);
    }
  });
}
BENCHMARK(BM_Construct)->Arg(5)->Arg(20)->Arg(60);

void BM_CaptureOnly(benchmark::State& state) {
  at_depth(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      void* frames[q4::RaisePoint::kMaxFrames];
      benchmark::DoNotOptimize(::backtrace(frames, q4::RaisePoint::kMaxFrames));
    }
  });
}
BENCHMARK(BM_CaptureOnly)->Arg(5)->Arg(20)->Arg(60);

void BM_ThrowCatch(benchmark::State& state) {
  at_depth(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      try {
        throw q4::Not_found();
      } catch (const q4::Exn& e) {
        benchmark::DoNotOptimize(&e);
      }
    }
  });
}
BENCHMARK(BM_ThrowCatch)->Arg(5)->Arg(20)->Arg(60);

void BM_MarkImportant(benchmark::State& state) {
  (void)q4::backtrace::with_backtraces([&] {
    const auto e = std::make_exception_ptr(q4::Failure("x"));
    for (auto _ : state) q4::backtrace::is_important(e);
  });
}
BENCHMARK(BM_MarkImportant);

void BM_Symbolise(benchmark::State& state) {
  const q4::Failure e("x");
  const auto bt = q4::backtrace::t::of_raise_point(e.raise_point(), q4::backtrace::my_name());
  for (auto _ : state) benchmark::DoNotOptimize(q4::backtrace::to_string_hum(bt));
}
BENCHMARK(BM_Symbolise);

}  // namespace
