// One keep-alive HTTP exchange per iteration over a Unix-domain socket pair
// against a local server thread: a POST with a 200-byte body, answered by a
// 300-byte body with a content length.
// http_client_rpc: Http_client.rpc (line-by-line parser, the default) and a
// read of the body; http_client_rpc_fast: the same with the one-buffer
// parser; raw_floor: the same request bytes written with one write and the
// same response read with plain reads, what any client pays at least.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/rates.h"
#include "http-svr/http_client.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace {

using q4::unixext::Fd;

const q4::http::request::t& request() {
  static const auto r = q4::http::request::make(q4::http::Post{}, "/", "bench/1.0",
                                                 {.body = std::string(200, 'q'), .content_type = "text/xml"});
  return r;
}

const std::string& response() {
  static const std::string r = "HTTP/1.1 200 OK\r\ncontent-length: 300\r\ncontent-type: text/xml\r\n\r\n" +
                               std::string(300, 'r');
  return r;
}

// Answers each request (its header up to the blank line, then the
// content-length bytes of body) with response(), until the client closes.
void serve(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = in.find("content-length: "); at != std::string::npos && at < end)
      length = static_cast<std::size_t>(std::strtoul(in.c_str() + at + 16, nullptr, 10));
    while (in.size() < end + 4 + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    in.erase(0, end + 4 + length);
    if (::send(fd, response().data(), response().size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response().size())) return;
  }
}

struct Connection {
  Fd client, server_end;
  std::thread server;
  Connection() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client.reset(sv[0]);
    server_end.reset(sv[1]);
    server = std::thread(serve, server_end.get());
  }
  ~Connection() {
    ::shutdown(client.get(), SHUT_RDWR);
    server.join();
  }
};

void exchange(benchmark::State& state, bool fast) {
  Connection c;
  for (auto _ : state) {
    std::string body = q4::http_client::rpc(
        c.client.get(), request(),
        [](q4::http::response::t r, int fd) {
          return q4::unixext::really_read_string(fd, static_cast<std::size_t>(*r.content_length));
        },
        fast);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

void http_client_rpc(benchmark::State& state) { exchange(state, false); }
void http_client_rpc_fast(benchmark::State& state) { exchange(state, true); }

void raw_floor(benchmark::State& state) {
  Connection c;
  const std::string wire = q4::http::request::to_wire_string(request());
  std::string in(response().size(), '\0');
  for (auto _ : state) {
    q4::unixext::really_write_string(c.client.get(), wire);
    q4::unixext::really_read(c.client.get(), in, 0, in.size());
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(http_client_rpc)->UseRealTime();
BENCHMARK(http_client_rpc_fast)->UseRealTime();
BENCHMARK(raw_floor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  q4::bench::Rates rates("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&rates);
  std::printf("\nratios (exchanges/s over the floor's):\n");
  rates.ratio("Http_client.rpc / raw floor", "http_client_rpc", "raw_floor", "target >= 0.8");
  rates.ratio("Http_client.rpc (one-buffer parser) / floor", "http_client_rpc_fast", "raw_floor", "no target");
  benchmark::Shutdown();
  return 0;
}
