// A console reporter that also keeps one counter of each benchmark (the
// median when repetitions are asked for), so that a program can print ratios
// between benchmarks measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace q4::bench {

class Rates : public benchmark::ConsoleReporter {
 public:
  explicit Rates(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find(counter_);
      if (it != r.counters.end()) values_[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<what> <a / b>  (<target>)" when both were measured.
  void ratio(const char* what, const std::string& a, const std::string& b, const char* target) const {
    auto x = values_.find(a), y = values_.find(b);
    if (x != values_.end() && y != values_.end() && y->second > 0)
      std::printf("%-44s %6.2f  (%s)\n", what, x->second / y->second, target);
  }

 private:
  std::string counter_;
  std::map<std::string, double> values_;
};

}  // namespace q4::bench
