// Reading a file's lines: Unixext.read_lines on 10,000 and 40,000 short
// lines, beside a plain getline loop into a vector as the floor. Linear
// reading keeps the time per line the same at both sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/files.h"

namespace {

// Temporary files of 20-byte lines, one per size, removed at exit.
class Files {
 public:
  ~Files() {
    for (const auto& [n, path] : made_) ::unlink(path.c_str());
  }
  const std::string& of(int lines) {
    for (const auto& [n, path] : made_)
      if (n == lines) return path;
    char tmpl[] = "/tmp/q4-bench-lines-XXXXXX";
    ::close(::mkstemp(tmpl));
    std::ofstream out(tmpl);
    for (int i = 0; i < lines; ++i) out << "line " << std::string(14 - std::to_string(i).size(), '0') << i << "\n";
    made_.emplace_back(lines, tmpl);
    return made_.back().second;
  }

 private:
  std::deque<std::pair<int, std::string>> made_;  // references stay valid
};

const std::string& file_of(int lines) {
  static Files files;
  return files.of(lines);
}

void BM_read_lines(benchmark::State& state) {
  const std::string& path = file_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(q4::unixext::read_lines(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_read_lines)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_floor_getline(benchmark::State& state) {
  const std::string& path = file_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_floor_getline)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace
