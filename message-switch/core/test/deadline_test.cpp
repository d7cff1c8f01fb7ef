#include "message-switch/core/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/child.h"

namespace q4::message_switch_core {
namespace {

// Ending a guard tells whether its deadline passed: not when it ends first,
// and yes when the expiry ran or was running, which it waits for, so that an
// exchange whose answer came as its connection was shut down never keeps it.
TEST(DeadlineGuard, EndTellsWhetherTheExpiryRanAndWaitsForIt) {
  {
    std::atomic<bool> ran{false};
    Deadline_guard g(3600, [&] { ran = true; });
    EXPECT_FALSE(g.end());
    EXPECT_FALSE(g.end());
    EXPECT_FALSE(ran);
  }
  std::atomic<bool> started{false}, release{false}, finished{false};
  Deadline_guard g(0, [&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  ASSERT_TRUE(q4::test::wait_until([&] { return started.load(); }));
  auto ended = std::async(std::launch::async, [&] { return g.end(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release = true;
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(g.end());
}

}  // namespace
}  // namespace q4::message_switch_core
