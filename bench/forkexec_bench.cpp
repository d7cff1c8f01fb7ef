// Start-to-exit of /bin/true through the stand-in fork/exec helper daemon,
// beside posix_spawn of the same program (the floor).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "forkexec/helper/launch.h"
#include "forkexec/lib/forkhelpers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Made once; the daemon is stopped and the directory removed at exit.
struct World {
  std::string dir;
  q4::forker_stand_in::Process* daemon;
  World() {
    std::string templ = (fs::temp_directory_path() / "q4-bench-forkexec-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    daemon = new q4::forker_stand_in::Process(Q4_FORKER_BIN, dir + "/main");
    q4::forkhelpers::main_socket().set(dir + "/main");
    std::atexit([] {
      delete world().daemon;
      fs::remove_all(world().dir);
    });
  }
  static World& world() {
    static World* w = new World;
    return *w;
  }
};

void posix_spawn_true(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    ::waitpid(pid, &status, 0);
  }
}

void helper_true(benchmark::State& state) {
  World::world();
  for (auto _ : state) {
    auto h = q4::forkhelpers::safe_close_and_exec({}, "/bin/true", {});
    q4::forkhelpers::waitpid_fail_if_bad_exit(h);
  }
}

void helper_get_output_true(benchmark::State& state) {
  World::world();
  for (auto _ : state) benchmark::DoNotOptimize(q4::forkhelpers::execute_command_get_output("/bin/true", {}));
}

BENCHMARK(posix_spawn_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(helper_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(helper_get_output_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratios.
class Times : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      us[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> us;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Times times;
  benchmark::RunSpecifiedBenchmarks(&times);
  auto& m = times.us;
  auto ratio = [&](const char* what, const char* a, const char* b, const char* target) {
    if (m.count(a) && m.count(b) && m[b] > 0) std::printf("%-44s %6.2f  (%s)\n", what, m[a] / m[b], target);
  };
  std::printf("\nratios (time over time):\n");
  ratio("helper /bin/true / posix_spawn", "helper_true", "posix_spawn_true", "target <= 3");
  ratio("helper with output capture / posix_spawn", "helper_get_output_true", "posix_spawn_true", "no target");
  benchmark::Shutdown();
  return 0;
}
