// A console reporter that keeps each benchmark's real time per iteration (the
// median when repetitions are asked for) and prints ratios of those times.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace q4::bench {

class Time_ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<what> <time of a / time of b> (<target>)" when both ran.
  void print(const char* what, const char* a, const char* b, const char* target) const {
    const auto x = times_.find(a), y = times_.find(b);
    if (x == times_.end() || y == times_.end() || y->second <= 0) return;
    std::printf("%-44s %7.2f  (%s)\n", what, x->second / y->second, target);
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks, then prints each (what, a, b, target) ratio.
struct Ratio {
  const char* what;
  const char* a;
  const char* b;
  const char* target;
};
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  Time_ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (time over time):\n");
  for (const auto& r : ratios) reporter.print(r.what, r.a, r.b, r.target);
  benchmark::Shutdown();
  return 0;
}

}  // namespace q4::bench
