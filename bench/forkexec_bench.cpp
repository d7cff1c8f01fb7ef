// Start-to-exit of /bin/true through the stand-in fork/exec helper daemon,
// beside posix_spawn of the same program (the floor).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/time_ratios.h"
#include "forkexec/lib/forkhelpers.h"
#include "forkexec/testing/launch.h"
#include "testing/temp_directory.h"

// Times running /bin/true to completion, directly and through the helper daemon, and sets the
// helper's times against the direct spawn. The two helper benchmarks share one World, whose first
// use starts the daemon and points forkhelpers at its socket, so World::world() must run before a
// forkhelpers call.
extern char** environ;

namespace {

// Made once; the daemon is stopped and the directory removed at exit.
struct World {
  q4::test::TempDirectory* dir;
  q4::forker_stand_in::Process* daemon;
  World() {
    dir = new q4::test::TempDirectory("q4-bench-forkexec");
    daemon = new q4::forker_stand_in::Process(Q4_FORKER_BIN, dir->path("main"));
    q4::forkhelpers::main_socket().set(dir->path("main"));
    // The handler stops the daemon before removing the directory that holds its socket. It runs
    // after world() has returned, so its own calls find the finished object.
    std::atexit([] {
      delete world().daemon;
      delete world().dir;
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
  // Called outside the timed loop, so starting the daemon is not measured.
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

// Wall-clock time is used because the work happens in other processes, whose CPU time this
// thread's clock does not count.
BENCHMARK(posix_spawn_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(helper_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(helper_get_output_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return q4::bench::run_with_ratios(
      argc, argv,
      {{"helper /bin/true / posix_spawn", "helper_true", "posix_spawn_true", "target <= 3"},
       {"helper with output capture / posix_spawn", "helper_get_output_true", "posix_spawn_true", "no target"}});
}
