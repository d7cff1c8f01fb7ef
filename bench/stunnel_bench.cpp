// The time to obtain a usable TLS tunnel: a fresh one (a new stunnel child,
// by the helper daemon or a plain fork) beside one taken from the cache,
// each followed by one echo round trip through the TLS server (the probe).
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/time_ratios.h"
#include "forkexec/lib/forkhelpers.h"
#include "forkexec/testing/launch.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stunnel/stunnel.h"
#include "stunnel/stunnel_cache.h"
#include "stunnel/testing/tls.h"
#include "testing/temp_directory.h"

namespace {

// Made once; the servers are stopped and the directory removed at exit.
struct World {
  q4::test::TempDirectory* dir;
  q4::stunnel_testing::Material* material;
  q4::stunnel_testing::Tls_echo_server* server;
  q4::forker_stand_in::Process* daemon;
  World() {
    dir = new q4::test::TempDirectory("q4-bench-stunnel");
    material = new q4::stunnel_testing::Material(dir->dir());
    server = new q4::stunnel_testing::Tls_echo_server(*material, q4::stunnel::stunnel_path());
    daemon = new q4::forker_stand_in::Process(Q4_FORKER_BIN, dir->path("forker"));
    q4::forkhelpers::main_socket().set(dir->path("forker"));
    std::atexit([] {
      delete world().server;
      delete world().daemon;
      delete world().dir;
    });
  }
  static World& world() {
    static World* w = new World;
    return *w;
  }
};

// One short echo through the tunnel; false when it does not come back.
bool probe(const q4::stunnel::t& x) {
  static const std::string ping = "ping\n";
  q4::unixext::really_write_string(x.fd.get(), ping);
  std::size_t got = 0;
  char buf[16];
  while (got < ping.size()) {
    pollfd p{x.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::read(x.fd.get(), buf, sizeof buf);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void fresh(benchmark::State& state, bool helper) {
  const int port = World::world().server->port();
  for (auto _ : state) {
    auto x = q4::stunnel::connect("localhost", port, {.use_fork_exec_helper = helper, .verify_cert = false});
    if (!probe(x)) state.SkipWithError("probe");
    state.PauseTiming();
    q4::stunnel::disconnect(x);
    state.ResumeTiming();
  }
}
void fresh_tunnel_helper(benchmark::State& state) { fresh(state, true); }
void fresh_tunnel_plain_fork(benchmark::State& state) { fresh(state, false); }

void cached_tunnel(benchmark::State& state) {
  const int port = World::world().server->port();
  q4::stunnel_cache::Cache cache([] { return q4::unixext::gettimeofday(); });
  cache.add(q4::stunnel::connect("localhost", port, {.verify_cert = false}));
  for (auto _ : state) {
    auto x = cache.connect("localhost", port, false);
    if (!probe(x)) state.SkipWithError("probe");
    state.PauseTiming();
    cache.add(std::move(x));
    state.ResumeTiming();
  }
  cache.flush();
}

BENCHMARK(fresh_tunnel_helper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(fresh_tunnel_plain_fork)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(cached_tunnel)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return q4::bench::run_with_ratios(
      argc, argv,
      {{"fresh tunnel (helper) / cached tunnel", "fresh_tunnel_helper", "cached_tunnel", "target >= 20"},
       {"fresh tunnel (plain fork) / cached tunnel", "fresh_tunnel_plain_fork", "cached_tunnel", "target >= 20"}});
}
