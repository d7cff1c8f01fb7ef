// The stand-in switch's own promises: message numbers that never repeat and
// a journal that keeps every record it answered for.
#include <gtest/gtest.h>

#include "message-switch/testing/switch.h"
#include "testing/setting_guard.h"

namespace q4::test {
namespace {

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

}  // namespace
}  // namespace q4::test
