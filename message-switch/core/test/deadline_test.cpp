#include "message-switch/core/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "testing/child.h"

namespace q4::message_switch_core {
namespace {

namespace in = protocol::in;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Waits up to `seconds` for a guard of `seconds` made now to expire: true
// when it did. The watchdog fires in deadline order, so every guard armed
// before it with an earlier deadline has fired by then.
bool deadline_passes(double seconds, double wait = 10) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  Deadline_guard g(seconds, [fired] { *fired = true; });
  return q4::test::wait_until([&] { return fired->load(); }, wait);
}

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

// The bound of each kind of exchange: the deadline, and the command's own
// timeout on top for the commands that wait (Transfer, Trace). A deadline
// that is not above 0 counts as the default, a timeout that is not as 0.
TEST(ExchangeBound, TheDeadlinePlusTheCommandsOwnTimeout) {
  const auto transfer = [](double timeout) { return in::Transfer{{std::nullopt, timeout, {"q"}}}; };
  struct Case {
    const char* name;
    double deadline;
    in::t command;
    double bound;
  };
  const std::vector<Case> cases = {
      {"list", 2, in::List{"", in::mode::All}, 2},
      {"send", 2, in::Send{"q", {"p", protocol::message::Request{"r"}}}, 2},
      {"ack", 2, in::Ack{{"q", 1}}, 2},
      {"login", 2, in::Login{"me"}, 2},
      {"transfer", 2, transfer(30), 32},
      {"trace", 2, in::Trace{0, 5}, 7},
      {"trace with a negative timeout", 2, in::Trace{0, -5}, 2},
      {"trace with a timeout that is no number", 2, in::Trace{0, kNaN}, 2},
      {"transfer with a negative timeout", 2, transfer(-1), 2},
      {"negative deadline", -1, in::List{"", in::mode::All}, default_exchange_deadline},
      {"zero deadline", 0, in::Diagnostics{}, default_exchange_deadline},
      {"deadline that is no number", kNaN, transfer(30), default_exchange_deadline + 30},
      {"trace beyond the clock", 2, in::Trace{0, 1e300}, 1e300},
      {"infinite deadline", kInf, in::Trace{0, 5}, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange_bound(c.deadline, c.command), c.bound);
  }
}

// A guard of a time beyond what the clock holds waits as long as the clock
// can (it does not overflow into a time already past); one not above 0, or
// that is no number, expires at once.
TEST(DeadlineGuard, TimesBeyondTheClockAreClampedAndOthersExpireAtOnce) {
  std::vector<std::unique_ptr<Deadline_guard>> far;
  std::atomic<int> far_fired{0};
  for (const double seconds : {1e10, 1e300, kInf, exchange_bound(60, in::Trace{0, 1e19})}) {
    far.push_back(std::make_unique<Deadline_guard>(seconds, [&] { ++far_fired; }));
  }
  for (const double seconds : {-1.0, kNaN, -kInf}) {
    SCOPED_TRACE(seconds);
    EXPECT_TRUE(deadline_passes(seconds));
  }
  EXPECT_EQ(far_fired.load(), 0);
  for (auto& g : far) EXPECT_FALSE(g->end());
}

}  // namespace
}  // namespace q4::message_switch_core
