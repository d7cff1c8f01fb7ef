#include "brel-idl/lib/body_budget.h"
#include "testing/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace q4::brel_service {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kTotal = 16;

Clock::time_point far() { return Clock::now() + std::chrono::seconds(30); }

// What `reserve` gives within 10 s in another thread; a call still waiting
// then counts as "waited".
std::string reserve_elsewhere(Body_budget& b, std::uint64_t bytes, Clock::time_point deadline) {
  auto f = std::async(std::launch::async, [&] { return b.reserve(bytes, kTotal, deadline).has_value(); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "waited";
  return f.get() ? "given" : "refused";
}

TEST(BodyBudget, AShareIsGivenBackOnEveryPath) {
  struct Holder {
    Body_budget::Reservation share;
  };
  const struct {
    const char* name;
    std::function<void(Body_budget&)> hold;
  } paths[] = {
      {"scope ends", [](Body_budget& b) { auto r = b.reserve(10, kTotal, far()); }},
      {"exception while held",
       [](Body_budget& b) {
         try {
           auto r = b.reserve(10, kTotal, far());
           throw std::runtime_error("reading failed");
         } catch (const std::runtime_error&) {
         }
       }},
      {"moved on, then dropped",
       [](Body_budget& b) {
         auto r = b.reserve(10, kTotal, far());
         Holder h{std::move(*r)};
         r.reset();
         EXPECT_EQ(b.reserved(), 10u);
       }},
      {"refused while another is held",
       [](Body_budget& b) {
         auto r = b.reserve(10, kTotal, far());
         EXPECT_FALSE(b.reserve(10, kTotal, Clock::now()));
       }},
  };
  for (const auto& p : paths) {
    Body_budget b;
    p.hold(b);
    EXPECT_EQ(b.reserved(), 0u) << p.name;
    EXPECT_TRUE(b.reserve(kTotal, kTotal, Clock::now())) << p.name << ": the whole budget is free again";
  }
}

TEST(BodyBudget, MoreThanTheWholeBudgetIsRefusedAtOnce) {
  Body_budget b;
  EXPECT_EQ(reserve_elsewhere(b, kTotal + 1, far()), "refused");
  EXPECT_EQ(reserve_elsewhere(b, kTotal, far()), "given");
  auto held = b.reserve(kTotal, kTotal, far());
  EXPECT_EQ(reserve_elsewhere(b, kTotal + 1, far()), "refused") << "while the budget is taken";
  EXPECT_EQ(reserve_elsewhere(b, 0, far()), "given") << "nothing always fits";
}

TEST(BodyBudget, AWaiterGetsRoomWhenAShareIsGivenBack) {
  Body_budget b;
  std::optional<Body_budget::Reservation> first = b.reserve(10, kTotal, far());
  EXPECT_EQ(reserve_elsewhere(b, 6, far()), "given") << "what fits beside it";
  std::atomic<bool> given_back{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto r = b.reserve(10, kTotal, far());
    return r.has_value() && given_back.load();
  });
  ASSERT_TRUE(q4::test::wait_until([&] { return b.waiting() == 1; }));
  given_back = true;
  first.reset();
  EXPECT_TRUE(waiter.get()) << "the waiter got its share once, and only once, the first was given back";
  EXPECT_EQ(b.reserved(), 0u);
}

TEST(BodyBudget, AWaiterGivesUpAtItsDeadline) {
  Body_budget b;
  auto held = b.reserve(10, kTotal, far());
  EXPECT_EQ(reserve_elsewhere(b, 10, Clock::now() + std::chrono::milliseconds(50)), "refused");
  EXPECT_EQ(b.reserved(), 10u);
}

// Threads that take shares of every size, some failing while they hold
// one, all get theirs in time, and together never hold more than the total.
TEST(BodyBudget, WaitersNeverHoldEachOtherUp) {
  Body_budget b;
  std::atomic<std::uint64_t> held{0}, most{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const std::uint64_t bytes = 1 + random() % kTotal;
        try {
          auto r = b.reserve(bytes, kTotal, far());
          if (!r) {
            ++refused;
            continue;
          }
          const std::uint64_t now = held += bytes;
          for (std::uint64_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::yield();
          held -= bytes;
          if (i % 3 == 0) throw std::runtime_error("exchange failed");
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_LE(most, kTotal);
  EXPECT_EQ(b.reserved(), 0u);
}

TEST(BodyBudget, DrainedOnceNoShareIsHeldAfterEnoughBytes) {
  int calls = 0;
  Body_budget b([&] { ++calls; }, 100);
  auto take = [&](std::uint64_t bytes) { EXPECT_TRUE(b.reserve(bytes, 1000, far())); };
  take(60);
  EXPECT_EQ(calls, 0) << "60 bytes are under the threshold";
  {
    auto small = b.reserve(10, 1000, far());
    take(50);
    EXPECT_EQ(calls, 0) << "a share is still held";
  }
  EXPECT_EQ(calls, 1) << "120 bytes, none held";
  take(10);
  EXPECT_EQ(calls, 1) << "the count starts again";
}

}  // namespace
}  // namespace q4::brel_service
