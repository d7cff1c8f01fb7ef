/*
 * Runs the switch programs that tests talk to and speaks the protocol to them by hand. A test
 * starts the real child process first, then opens clients on its socket; each client logs in as it
 * is built, and its later commands go through one function that turns an error answer into an
 * exception. Restarting works on the state file only between the kill and the new start. The fake
 * switch shares none of this and keeps no queues.
 */
#include "message-switch/testing/switch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/numbers.h"
#include "rpc/src/lib/jsonrpc.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::test {

namespace {

// Answers the commands of one connection until it ends.
void fake_connection(unixext::Fd fd) {
  auto conn = std::make_shared<pu::Connection>(std::move(fd));
  for (;;) {
    auto line = conn->read_line();
    if (!line) return;
    std::int64_t length = 0;
    // Reads headers up to the empty line. The name is matched in lower case only, and its 16
    // characters are cut off: "content-length: 42" gives 42, an unreadable number 0.
    for (auto h = conn->read_line(); h && !h->empty(); h = conn->read_line()) {
      if (h->rfind("content-length: ", 0) == 0) length = parse_int64(h->substr(16)).value_or(0);
    }
    // The body is taken off the stream so that the next read_line starts at the next request.
    if (length > 0) conn->read_exactly(static_cast<std::size_t>(length));
    std::string body = "reply-queue";
    if (line->find(" /request/") != std::string::npos) body = jsonrpc::to_string(proto::rpc_of_message_id_opt(std::nullopt));
    if (line->find(" /transfer") != std::string::npos) {
      // The long poll: it ends after 100 ms, or as soon as the client writes or
      // hangs up.
      pollfd p{conn->fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      body = jsonrpc::to_string(proto::out::rpc_of_transfer({{}, "0"}));
    }
    // An exception leaving this detached thread would end the whole test process, so a peer that
    // hung up just ends the connection.
    try {
      conn->write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } catch (...) {
      return;
    }
  }
}

}  // namespace

Child start_switch(const TempDirectory& dir, const std::string& sock, Switch_trace trace, Switch_state state) {
  std::vector<std::string> argv{Q4_SWITCH_BIN, "--socket", sock};
  if (state == Switch_state::file) argv.insert(argv.end(), {"--state", dir.path("state.json")});
  if (trace == Switch_trace::on) argv.insert(argv.end(), {"--trace", dir.path("trace.txt")});
  Child c(std::move(argv), dir.path("switch.out"));
  wait_until([&] {
    struct stat st{};
    return ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  });
  return c;
}

Setting<double>& switch_away() {
  static Setting<double> s(0.1);
  return s;
}

void restart_switch(Child& sw, const TempDirectory& dir, const std::string& sock, Restart how, Switch_trace trace) {
  // The kill comes first, so nothing appends to the state file while it is read or changed below.
  sw.kill_now();
  ::unlink(sock.c_str());  // so that start_switch waits for the new socket
  const std::string state = dir.path("state.json");
  if (how == Restart::without_state) {
    std::ofstream(state, std::ios::trunc).flush();
  } else if (how == Restart::cut_line) {
    // Half of a copy of the last record: one that was being written.
    const std::string text = slurp(state);
    // The search starts before the final newline: in "a\nbc\n" it begins at index 3, finds index 1
    // and yields "bc\n". With a single line nothing is found and the whole text is the record.
    const auto start = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
    std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
    // An empty journal has no record to halve, so a made-up one stands in.
    if (last.size() < 4) last = R"(["Send",["cut",1],{"origin":)";
    std::ofstream(state, std::ios::app) << last.substr(0, last.size() / 2);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(switch_away().get()));
  sw = start_switch(dir, sock, trace);
}

// The socket is made in the capture, on the caller's thread, so a failure reaches the caller and
// clients can connect on return. One thread per connection keeps a long poll from delaying the
// others.
void start_fake_switch(const std::string& path) {
  std::thread([listening = unixext::unix_listen(path, 16)] {
    for (;;) {
      const int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread(fake_connection, unixext::Fd(fd)).detach();
    }
  }).detach();
}

Client::Client(const std::string& sock) : conn(pu::connect(sock)) { must(proto::in::Login{"test"}); }

std::string Client::must(const proto::in::t& command) {
  auto r = core::connection::rpc(*conn, command);
  if (!r) throw Failure("switch error: " + pu::server::pp_error(r.error()));
  return *r;
}

proto::message_id Client::send_request(const std::string& queue, const std::string& payload,
                                       const std::string& reply) {
  auto body = must(proto::in::Send{queue, {payload, proto::message::Request{reply}}});
  auto id = proto::message_id_opt_of_rpc(jsonrpc::of_string(body));
  if (!id) throw Failure("switch error: no queue " + queue);
  return *id;
}

proto::out::transfer Client::transfer(const std::string& queue, std::optional<std::string> from, double timeout) {
  return proto::out::transfer_of_rpc(jsonrpc::of_string(must(proto::in::Transfer{{from, timeout, {queue}}})));
}

void Client::admin(std::vector<std::string> path) { must(proto::in::Get{std::move(path)}); }

std::string Client::call(const std::string& queue, const std::string& payload, const std::string& reply, int polls) {
  std::optional<proto::message_id> id;
  // Only an answer without an identifier is tried again; an error answer raises out of the wait.
  wait_until([&] {
    id = proto::message_id_opt_of_rpc(
        jsonrpc::of_string(must(proto::in::Send{queue, {payload, proto::message::Request{reply}}})));
    return id.has_value();
  });
  if (!id) return "(queue never created)";
  for (int i = 0; i < polls; ++i) {
    for (const auto& [mid, m] : transfer(reply, std::nullopt, 1.0).messages) {
      // Acknowledged before the comparison, so a reply to another request is not handed over again
      // by the next poll, which starts from no position.
      must(proto::in::Ack{mid});
      if (std::get<proto::message::Response>(m.kind).id == *id) return m.payload;
    }
  }
  return "(no reply)";
}

}  // namespace q4::test
