// One RPC call's round trip through Xmlrpc_client to the stand-in
// management-API server: over a Unix-domain socket and TCP, each beside a
// floor (a fresh connection carrying the same request bytes, the answer read
// with plain reads, what any client pays at least), and through a TLS
// tunnel, fresh (a new stunnel child per call) and taken from the cache
// (probed, then used).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/time_ratios.h"
#include "forkexec/lib/forkhelpers.h"
#include "forkexec/testing/launch.h"
#include "http-svr/testing/api_stand_in.h"
#include "http-svr/xmlrpc_client.h"
#include "http-svr/xmlrpc_client_protocol.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "stunnel/stunnel.h"
#include "stunnel/stunnel_cache.h"
#include "stunnel/testing/tls.h"

namespace {

namespace fs = std::filesystem;
namespace xc = q4::xmlrpc_client;
using q4::rpc::Value;
using q4::unixext::Fd;

const q4::rpc::Call& call() {
  static const q4::rpc::Call c{"VM.get_record", {Value::String("OpaqueRef:5c0bd1d8-9d4a-4d3b-8f8c-0a1c7e0e2b11"),
                                                 Value::String("OpaqueRef:0b6c3b3e-0f6c-4b8e-9e77-3f1f1d2a8a44")}};
  return c;
}

// A record-sized answer, about 1 KB.
std::string answer() {
  q4::rpc::Dict record;
  for (int i = 0; i < 20; ++i) record.emplace_back("field_" + std::to_string(i), Value::String(std::string(24, 'v')));
  return q4::xmlrpc::string_of_response({true, Value::Dict(std::move(record))});
}

// Made once; the servers are stopped and the directory removed at exit.
struct World {
  std::string dir;
  q4::stunnel_testing::Material* material;
  q4::api_stand_in::Server* server;
  q4::stunnel_testing::Tls_echo_server* front;
  q4::forker_stand_in::Process* daemon;
  std::string wire;            // the request as a call sends it
  std::size_t answer_size = 0;  // the whole answer, head and body
  World() {
    std::string templ = (fs::temp_directory_path() / "q4-bench-xmlrpc-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    material = new q4::stunnel_testing::Material(dir);
    server = new q4::api_stand_in::Server(dir + "/api");
    server->set_answer(call().name, answer());
    front = new q4::stunnel_testing::Tls_echo_server(*material, q4::stunnel::stunnel_path(), server->tcp_port());
    daemon = new q4::forker_stand_in::Process(Q4_FORKER_BIN, dir + "/forker");
    q4::forkhelpers::main_socket().set(dir + "/forker");
    q4::forkhelpers::log_directory().set(dir);
    q4::http::request::t r = xc::xmlrpc("/");
    r.body = xc::Rpc_call_format::request_to_string(call());
    wire = q4::http::request::to_wire_string(r);
    std::atexit([] {
      q4::stunnel_cache::flush();
      delete world().front;
      delete world().server;
      delete world().daemon;
      fs::remove_all(world().dir);
    });
  }
  static World& world() {
    static World* w = new World;
    return *w;
  }
};

void check(benchmark::State& state, const q4::rpc::Response& r) {
  if (!r.success) state.SkipWithError("call failed");
}

void calls(benchmark::State& state, const xc::transport& t) {
  const auto request = xc::xmlrpc("/");
  for (auto _ : state) check(state, xc::Rpc_call_protocol::rpc(t, request, call()));
}

// The request written with one write, the answer read until its last byte.
void raw_exchange(int fd, std::string& in) {
  const World& w = World::world();
  q4::unixext::really_write_string(fd, w.wire);
  q4::unixext::really_read(fd, in, 0, in.size());
}

// Learns the size of the whole answer once, reading it to the end of its
// content length.
std::size_t answer_size(int fd) {
  q4::unixext::really_write_string(fd, World::world().wire);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::abort();
    got.append(buf, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    const auto at = got.find("content-length: ");
    if (end == std::string::npos || at == std::string::npos) continue;
    const std::size_t total = end + 4 + std::stoul(got.substr(at + 16));
    if (got.size() >= total) return total;
  }
}

void raw_floor(benchmark::State& state, bool tcp) {
  World& w = World::world();
  const auto open = [&] {
    if (!tcp) return q4::unixext::unix_connect(w.server->unix_path());
    Fd s(q4::unixext::open_connection_fd("127.0.0.1", w.server->tcp_port()));
    q4::unixext::set_tcp_nodelay(s.get(), true);
    return s;
  };
  if (w.answer_size == 0) w.answer_size = answer_size(open().get());
  std::string in(w.answer_size, '\0');
  for (auto _ : state) {
    const Fd s = open();
    raw_exchange(s.get(), in);
  }
}

void unix_call(benchmark::State& state) { calls(state, xc::Unix{World::world().server->unix_path()}); }
void unix_floor(benchmark::State& state) { raw_floor(state, false); }
void tcp_call(benchmark::State& state) { calls(state, xc::TCP{"127.0.0.1", World::world().server->tcp_port()}); }
void tcp_floor(benchmark::State& state) { raw_floor(state, true); }

xc::transport tls(bool helper, bool cached) {
  return xc::SSL{{.use_fork_exec_helper = helper, .use_stunnel_cache = cached, .verify_cert = false}, "localhost",
                 World::world().front->port()};
}
void fresh_tunnel_call(benchmark::State& state) { calls(state, tls(true, false)); }
void fresh_tunnel_call_plain_fork(benchmark::State& state) { calls(state, tls(false, false)); }
void cached_tunnel_call(benchmark::State& state) {
  const xc::transport t = tls(true, true);
  check(state, xc::Rpc_call_protocol::rpc(t, xc::xmlrpc("/"), call()));  // the tunnel made and cached
  calls(state, t);
  q4::stunnel_cache::flush();
}

BENCHMARK(unix_call)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(unix_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(tcp_call)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(tcp_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(fresh_tunnel_call)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(fresh_tunnel_call_plain_fork)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(cached_tunnel_call)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return q4::bench::run_with_ratios(
      argc, argv,
      {{"Unix: floor / call (share of the floor)", "unix_floor", "unix_call", "target >= 0.70"},
       {"TCP: floor / call (share of the floor)", "tcp_floor", "tcp_call", "target >= 0.70"},
       {"fresh tunnel (helper) / cached tunnel", "fresh_tunnel_call", "cached_tunnel_call", "target >= 20"},
       {"fresh tunnel (plain fork) / cached tunnel", "fresh_tunnel_call_plain_fork", "cached_tunnel_call",
        "target >= 20"}});
}
