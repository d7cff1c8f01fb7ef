// VM.get_all_records of 1,000 realistic VMs (about 7 MB of XML-RPC) through
// the management-API client over a Unix-domain socket to the stand-in
// server, which answers a prebuilt text: per call the request written, the
// answer transferred, parsed and decoded into records. Beside it, the same
// request bytes on a fresh connection with the answer read raw (the
// transfer alone) and then parsed by xmlrpc-c (parse only, no records).
// Printed at the end: the client's full call over fetch + xmlrpc-c parse
// (target < 1).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/time_ratios.h"
#include "bench/xml_floors.h"
#include "http-svr/http.h"
#include "http-svr/testing/api_stand_in.h"
#include "http-svr/xmlrpc_client.h"
#include "http-svr/xmlrpc_client_protocol.h"
#include "rpc/src/lib/xmlrpc.h"
#include "sarn-client/client.h"
#include "sarn-client/xmlrpc.h"
#include "sarn-types/api/testing/realistic_records.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace {

namespace fs = std::filesystem;
namespace xc = q4::xmlrpc_client;
using q4::rpc::Value;

constexpr int kVms = 1000;
const char* const kSession = "OpaqueRef:8c2b7d6e-4f3a-4e1b-9a2c-5d6e7f8a9b0c";

// Made once; the server is stopped and the directory removed at exit.
struct World {
  std::string dir;
  q4::api_stand_in::Server* server;
  std::string wire;          // the request as the client sends it, head and body
  std::size_t answer_size;   // the whole answer, head and body
  std::size_t head_size;     // the answer's head
  World() {
    std::string templ = (fs::temp_directory_path() / "q4-bench-client-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    server = new q4::api_stand_in::Server(dir + "/api");
    const std::string body = q4::xmlrpc::string_of_response(
        q4::rpc::success(q4::api::rpc_of_ref_VM_to_vM_t_map(q4::api::testing::realistic_vms(kVms))));
    server->set_answer("VM.get_all_records", body);
    q4::http::request::t r = xc::xmlrpc("/");
    r.body = xc::Rpc_call_format::request_to_string({"VM.get_all_records", {Value::String(kSession)}});
    wire = q4::http::request::to_wire_string(r);
    answer_size = measure_answer(body.size());
    head_size = answer_size - body.size();
    std::atexit([] {
      delete world().server;
      fs::remove_all(world().dir);
    });
  }
  static World& world() {
    static World* w = new World;
    return *w;
  }

 private:
  // The size of the whole answer, read to its end: its head up to the blank
  // line, then `body_size` bytes.
  std::size_t measure_answer(std::size_t body_size) const {
    const q4::unixext::Fd s = q4::unixext::unix_connect(server->unix_path());
    q4::unixext::really_write_string(s.get(), wire);
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(s.get(), buf, sizeof buf);
      if (n <= 0) std::abort();
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() >= end + 4 + body_size) return end + 4 + body_size;
    }
  }
};

void client_call(benchmark::State& state) {
  const q4::client::Xmlrpc_rpc rpc(xc::Unix{World::world().server->unix_path()});
  for (auto _ : state) {
    const q4::api::ref_VM_to_vM_t_map vms = q4::client::Client.VM.get_all_records(rpc, kSession);
    if (vms.size() != kVms) state.SkipWithError("wrong number of VMs");
    benchmark::DoNotOptimize(vms.data());
  }
  state.SetItemsProcessed(state.iterations() * kVms);
}

// A fresh connection, the request written with one write, the whole answer
// read into `in`.
void fetch(std::string& in) {
  const World& w = World::world();
  const q4::unixext::Fd s = q4::unixext::unix_connect(w.server->unix_path());
  q4::unixext::really_write_string(s.get(), w.wire);
  q4::unixext::really_read(s.get(), in, 0, in.size());
}

void fetch_only(benchmark::State& state) {
  std::string in(World::world().answer_size, '\0');
  for (auto _ : state) fetch(in);
  state.SetItemsProcessed(state.iterations() * kVms);
}

void fetch_and_xmlrpc_c_parse(benchmark::State& state) {
  const World& w = World::world();
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 1 << 30);
  std::string in(w.answer_size, '\0');
  for (auto _ : state) {
    fetch(in);
    q4::bench::xmlrpc_c_parse_response(state, std::string_view(in).substr(w.head_size));
  }
  state.SetItemsProcessed(state.iterations() * kVms);
}

#define Q4_PER_CALL ->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(client_call) Q4_PER_CALL;
BENCHMARK(fetch_only) Q4_PER_CALL;
BENCHMARK(fetch_and_xmlrpc_c_parse) Q4_PER_CALL;

}  // namespace

int main(int argc, char** argv) {
  World::world();
  std::printf("VM.get_all_records of %d VMs: answer %zu bytes\n", kVms, World::world().answer_size);
  return q4::bench::run_with_ratios(
      argc, argv,
      {{"client call / (fetch + xmlrpc-c parse)", "client_call", "fetch_and_xmlrpc_c_parse", "target < 1"},
       {"client call / fetch alone", "client_call", "fetch_only", "the transfer's share"}});
}
