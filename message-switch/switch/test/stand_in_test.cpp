// The stand-in switch's own promises: message numbers that never repeat and
// a journal that keeps every record it answered for.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <sstream>

#include "message-switch/testing/switch.h"
#include "testing/setting_guard.h"

namespace q4::test {
namespace {

// The payloads that the switch holds in `queue`, in order.
std::vector<std::string> held(const std::string& sock, const std::string& queue) {
  Client c(sock);
  std::vector<std::string> out;
  const auto d = proto::diagnostics::t_of_rpc(jsonrpc::of_string(c.must(proto::in::Diagnostics{})));
  for (const auto& [name, q] : d.permanent_queues) {
    if (name != queue) continue;
    for (const auto& [id, e] : q.queue_contents) out.push_back(e.message.payload);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A message sent after a restart, however the state file came through it,
// gets a number that no earlier message had.
TEST(StandInSwitch, MessageNumbersNeverRepeatAcrossRestarts) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  SettingGuard<double> away(switch_away(), 0);
  Child sw = start_switch(dir, sock);
  std::int64_t last = 0;
  for (const auto how : {Restart::without_state, Restart::with_state, Restart::cut_line, Restart::without_state}) {
    Client c(sock);
    c.must(proto::in::CreatePersistent{"q"});
    const auto id = c.send_request("q", "m", "replies");
    EXPECT_GT(id.second, last) << static_cast<int>(how);
    EXPECT_LT(id.second, std::int64_t{1} << 53);
    last = id.second;
    restart_switch(sw, dir, sock, how);
  }
  // Without any state file at all.
  sw.kill_now();
  ::unlink(sock.c_str());
  sw = start_switch(dir, sock, Switch_trace::on, Switch_state::none);
  Client c(sock);
  c.must(proto::in::CreatePersistent{"q"});
  EXPECT_GT(c.send_request("q", "m", "replies").second, last);
}

// A journal whose last line a crash cut short, or with a line that an
// earlier version appended to a cut one: the replay skips only that line, and
// what comes after it, at the start or appended later, survives restarts.
TEST(StandInSwitch, ACutOrMergedJournalLineLosesNothingElse) {
  SettingGuard<double> away(switch_away(), 0);
  for (const bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged line" : "cut last line");
    TempDirectory dir;
    const std::string sock = dir.path("sock");
    const std::string state = dir.path("state.json");
    Child sw = start_switch(dir, sock);
    {
      Client c(sock);
      c.must(proto::in::CreatePersistent{"q"});
      for (const char* m : {"m1", "m2", "m3"}) c.send_request("q", m, "replies");
    }
    std::vector<std::string> expected;
    if (merged) {
      sw.kill_now();
      auto lines = lines_of(slurp(state));
      ASSERT_EQ(lines.size(), 4u);
      std::ofstream(state, std::ios::trunc) << lines[0] << "\n"
                                            << lines[1].substr(0, lines[1].size() / 2) << lines[2] << "\n"
                                            << lines[3] << "\n";
      ::unlink(sock.c_str());
      sw = start_switch(dir, sock);
      EXPECT_NE(slurp(dir.path("switch.out")).find(state + ": line 2 does not read, skipped: "), std::string::npos)
          << slurp(dir.path("switch.out"));
      expected = {"m3", "m4"};
    } else {
      restart_switch(sw, dir, sock, Restart::cut_line);
      EXPECT_NE(slurp(dir.path("switch.out")).find(state + ": its last line is cut short"), std::string::npos)
          << slurp(dir.path("switch.out"));
      expected = {"m1", "m2", "m3", "m4"};
    }
    Client(sock).send_request("q", "m4", "replies");
    EXPECT_EQ(held(sock, "q"), expected);
    restart_switch(sw, dir, sock, Restart::with_state);
    EXPECT_EQ(held(sock, "q"), expected);
    const std::string text = slurp(state);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
  }
}

// A record is written whole or not at all: one that passes the file size
// limit is cut off again and the switch stops without answering for it, and
// a 20 KB record (several stdio buffers) is written whole and read back.
TEST(StandInSwitch, ARecordIsWrittenWholeOrCutOffUnanswered) {
  SettingGuard<double> away(switch_away(), 0);
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  const std::string state = dir.path("state.json");
  const std::string big(20000, 'x');
  Child sw = start_switch(dir, sock, Switch_trace::off);
  Client c(sock);
  c.must(proto::in::CreatePersistent{"q"});
  c.send_request("q", "1" + big, "replies");
  const std::string kept = slurp(state);

  const rlimit limit{kept.size() + 10000, kept.size() + 10000};
  ASSERT_EQ(::prlimit(sw.pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  EXPECT_THROW(c.send_request("q", "2" + big, "replies"), Failure);
  int status = 0;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(sw.pid, &status, WNOHANG) == sw.pid; }));
  sw.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string left = slurp(state);
  EXPECT_TRUE(left == kept) << left.size() << " bytes, " << kept.size() << " kept";
  EXPECT_NE(slurp(dir.path("switch.out")).find(state + ": a record of "), std::string::npos)
      << slurp(dir.path("switch.out"));

  // Each payload as its first byte and its length.
  const auto held_short = [&] {
    std::vector<std::string> out;
    for (const auto& p : held(sock, "q")) out.push_back(p.substr(0, 1) + ":" + std::to_string(p.size()));
    return out;
  };
  restart_switch(sw, dir, sock, Restart::with_state, Switch_trace::off);
  EXPECT_EQ(held_short(), std::vector<std::string>{"1:20001"});
  EXPECT_TRUE(held(sock, "q").at(0) == "1" + big);
  Client(sock).send_request("q", "3" + big, "replies");
  restart_switch(sw, dir, sock, Restart::with_state, Switch_trace::off);
  EXPECT_EQ(held_short(), (std::vector<std::string>{"1:20001", "3:20001"}));
}

// The "close" fault carries the command out, says "connection: close" in its
// answer and ends the connection, also for a Transfer answered by a Send.
TEST(StandInSwitch, ACloseFaultAnswersAndEndsTheConnection) {
  TempDirectory dir;
  const std::string sock = dir.path("sock");
  Child sw = start_switch(dir, sock);
  Client admin(sock);
  admin.must(proto::in::CreatePersistent{"q"});
  for (const char* word : {"list", "transfer"}) {
    SCOPED_TRACE(word);
    admin.admin({"fault", "close", "1", word, "test"});
    Client peer(sock);
    const proto::in::t command = std::string(word) == "list" ? proto::in::t{proto::in::List{"q"}}
                                                              : proto::in::Transfer{{std::nullopt, 10, {"q"}}};
    auto answer = std::async(std::launch::async, [&] {
      core::connection::After after = core::connection::After::keep;
      auto r = core::connection::rpc(*peer.conn, command, &after);
      return std::pair(r, after);
    });
    if (std::string(word) == "transfer") {
      ASSERT_TRUE(wait_until([&] { return slurp(dir.path("trace.txt")).find("POST /transfer") != std::string::npos; }));
      admin.send_request("q", "m", "replies");
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [r, after] = answer.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->find(std::string(word) == "list" ? "\"q\"" : "\"payload\":\"m\""), std::string::npos) << *r;
    EXPECT_EQ(after, core::connection::After::retire);
    EXPECT_EQ(peer.conn->read_line(), std::nullopt);
  }
  EXPECT_EQ(held(sock, "q"), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace q4::test
