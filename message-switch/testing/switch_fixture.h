// A test fixture with the stand-in switch on a fresh socket. Only test
// programs include it (it needs GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "message-switch/testing/switch.h"
#include "testing/setting_guard.h"

namespace q4::test {

// How `On_switch::call` makes its reply queue.
enum class Reply_queue { persistent, transient };

// The stand-in switch runs on `sock_` in the temporary directory `dir_` from
// before the test body to after it; meanwhile the Unix connections' retry
// interval is `retry` seconds when given.
class On_switch : public ::testing::Test {
 protected:
  explicit On_switch(std::optional<double> retry = std::nullopt) : retry_(pu::retry_interval()) {
    if (retry) pu::retry_interval().set(*retry);
  }

  // Posts `payload` to `queue` with replies to a fresh queue "reply-<n>" and
  // waits for the answer as `Client::call` does.
  std::string call(const std::string& queue, const std::string& payload, Reply_queue kind, int polls = 20) {
    Client c(sock_);
    const std::string reply = "reply-" + std::to_string(++calls_);
    if (kind == Reply_queue::transient) {
      c.must(proto::in::CreateTransient{reply});
    } else {
      c.must(proto::in::CreatePersistent{reply});
    }
    return c.call(queue, payload, reply, polls);
  }

  SettingGuard<double> retry_;
  TempDirectory dir_;
  std::string sock_ = dir_.path("sock");
  Child sw_ = start_switch(dir_, sock_);
  int calls_ = 0;
};

}  // namespace q4::test
