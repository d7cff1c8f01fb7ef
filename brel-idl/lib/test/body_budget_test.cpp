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
// Every share ordinary: the whole total for each.
constexpr Body_budget::Limits kAll{kTotal, kTotal, 0};

Clock::time_point far() { return Clock::now() + std::chrono::seconds(30); }

// What `reserve` gives within 10 s in another thread; a call still waiting
// then counts as "waited".
std::string reserve_elsewhere(Body_budget& b, std::uint64_t bytes, Clock::time_point deadline,
                              const Body_budget::Limits& limits = kAll) {
  auto f = std::async(std::launch::async, [&] { return b.reserve(bytes, limits, deadline).has_value(); });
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
      {"scope ends", [](Body_budget& b) { auto r = b.reserve(10, kAll, far()); }},
      {"exception while held",
       [](Body_budget& b) {
         try {
           auto r = b.reserve(10, kAll, far());
           throw std::runtime_error("reading failed");
         } catch (const std::runtime_error&) {
         }
       }},
      {"moved on, then dropped",
       [](Body_budget& b) {
         auto r = b.reserve(10, kAll, far());
         Holder h{std::move(*r)};
         r.reset();
         EXPECT_EQ(b.reserved(), 10u);
       }},
      {"refused while another is held",
       [](Body_budget& b) {
         auto r = b.reserve(10, kAll, far());
         EXPECT_FALSE(b.reserve(10, kAll, Clock::now()));
       }},
  };
  for (const auto& p : paths) {
    Body_budget b;
    p.hold(b);
    EXPECT_EQ(b.reserved(), 0u) << p.name;
    EXPECT_TRUE(b.reserve(kTotal, kAll, Clock::now())) << p.name << ": the whole budget is free again";
  }
}

TEST(BodyBudget, MoreThanTheWholeBudgetIsRefusedAtOnce) {
  Body_budget b;
  EXPECT_EQ(reserve_elsewhere(b, kTotal + 1, far()), "refused");
  EXPECT_EQ(reserve_elsewhere(b, kTotal, far()), "given");
  auto held = b.reserve(kTotal, kAll, far());
  EXPECT_EQ(reserve_elsewhere(b, kTotal + 1, far()), "refused") << "while the budget is taken";
  EXPECT_EQ(reserve_elsewhere(b, 0, far()), "given") << "nothing always fits";
}

TEST(BodyBudget, AWaiterGetsRoomWhenAShareIsGivenBack) {
  Body_budget b;
  std::optional<Body_budget::Reservation> first = b.reserve(10, kAll, far());
  EXPECT_EQ(reserve_elsewhere(b, 6, far()), "given") << "what fits beside it";
  std::atomic<bool> given_back{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto r = b.reserve(10, kAll, far());
    return r.has_value() && given_back.load();
  });
  ASSERT_TRUE(q4::test::wait_until([&] { return b.waiting() == 1; }));
  given_back = true;
  first.reset();
  EXPECT_TRUE(waiter.get()) << "the waiter got its share once, and only once, the first was given back";
  EXPECT_EQ(b.reserved(), 0u);
}

// Shares over the ordinary size hold at most total - reserve together;
// ordinary ones may take any free room, the reserve included.
TEST(BodyBudget, LargerSharesLeaveTheReserveToOrdinaryOnes) {
  const Body_budget::Limits limits{kTotal, 2, 6};  // larger shares: 10 together
  auto now = [] { return Clock::now(); };
  {
    Body_budget b;
    EXPECT_EQ(reserve_elsewhere(b, 11, far(), limits), "refused") << "more than larger shares may ever hold";
    auto large = b.reserve(6, limits, far());
    ASSERT_TRUE(large);
    EXPECT_EQ(reserve_elsewhere(b, 5, now(), limits), "refused") << "6 + 5 larger bytes";
    auto more = b.reserve(4, limits, now());
    ASSERT_TRUE(more) << "6 + 4 larger bytes";
    EXPECT_EQ(b.reserved_large(), 10u);
    std::vector<Body_budget::Reservation> ordinary;
    for (int i = 0; i < 3; ++i) {
      auto r = b.reserve(2, limits, now());
      ASSERT_TRUE(r) << "ordinary share " << i << " beside the larger ones";
      ordinary.push_back(std::move(*r));
    }
    EXPECT_EQ(b.reserved(), kTotal);
    EXPECT_EQ(reserve_elsewhere(b, 1, now(), limits), "refused") << "the whole total is taken";
    large.reset();
    EXPECT_EQ(reserve_elsewhere(b, 5, now(), limits), "given") << "room of a larger share given back";
  }
  {
    Body_budget b;
    std::vector<Body_budget::Reservation> ordinary;
    for (std::uint64_t held = 0; held < kTotal; held += 2) ordinary.push_back(std::move(*b.reserve(2, limits, now())));
    EXPECT_EQ(b.reserved(), kTotal) << "ordinary shares take the larger ones' room too";
    EXPECT_EQ(reserve_elsewhere(b, 3, now(), limits), "refused");
    ordinary.pop_back();
    ordinary.pop_back();
    EXPECT_EQ(reserve_elsewhere(b, 3, now(), limits), "given");
  }
}

// A steady stream of smaller larger shares cannot keep out one that needs
// more of their room: larger shares are given in order of arrival, ordinary
// ones whenever there is room, and one that gives up lets the next go.
TEST(BodyBudget, LargerSharesAreGivenInOrderOfArrival) {
  const Body_budget::Limits limits{kTotal, 2, 6};  // larger shares: 10 together
  auto soon = [] { return Clock::now() + std::chrono::milliseconds(100); };
  Body_budget b;
  std::optional<Body_budget::Reservation> held = b.reserve(4, limits, far());
  auto whole = std::async(std::launch::async, [&] { return b.reserve(10, limits, far()).has_value(); });
  ASSERT_TRUE(q4::test::wait_until([&] { return b.waiting() == 1; }));
  EXPECT_EQ(reserve_elsewhere(b, 3, soon(), limits), "refused") << "4 + 3 fit, but the 10 asked first";
  EXPECT_EQ(reserve_elsewhere(b, 2, soon(), limits), "given") << "an ordinary share does not wait in line";
  held.reset();
  EXPECT_TRUE(whole.get());

  std::optional<Body_budget::Reservation> again = b.reserve(4, limits, far());
  const auto later = Clock::now() + std::chrono::milliseconds(300);
  auto gives_up = std::async(std::launch::async, [&] { return b.reserve(10, limits, later).has_value(); });
  ASSERT_TRUE(q4::test::wait_until([&] { return b.waiting() == 1; }));
  EXPECT_EQ(reserve_elsewhere(b, 3, far(), limits), "given") << "next in line once the first gave up";
  EXPECT_FALSE(gives_up.get());
}

TEST(BodyBudget, AWaiterGivesUpAtItsDeadline) {
  Body_budget b;
  auto held = b.reserve(10, kAll, far());
  EXPECT_EQ(reserve_elsewhere(b, 10, Clock::now() + std::chrono::milliseconds(50)), "refused");
  EXPECT_EQ(b.reserved(), 10u);
}

// Threads that take shares of every size, some failing while they hold
// one, all get theirs in time, and together never hold more than the total,
// nor the larger shares more than theirs.
TEST(BodyBudget, WaitersNeverHoldEachOtherUp) {
  const Body_budget::Limits limits{kTotal, 4, 6};  // larger shares: 10 together
  Body_budget b;
  std::atomic<std::uint64_t> held{0}, most{0}, held_large{0}, most_large{0};
  std::atomic<int> refused{0};
  const auto raise_to = [](std::atomic<std::uint64_t>& m, std::uint64_t now) {
    for (std::uint64_t v = m; now > v && !m.compare_exchange_weak(v, now);) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const std::uint64_t bytes = 1 + random() % 10;
        const bool large = !limits.is_ordinary(bytes);
        try {
          auto r = b.reserve(bytes, limits, far());
          if (!r) {
            ++refused;
            continue;
          }
          raise_to(most, held += bytes);
          if (large) raise_to(most_large, held_large += bytes);
          std::this_thread::yield();
          held -= bytes;
          if (large) held_large -= bytes;
          if (i % 3 == 0) throw std::runtime_error("exchange failed");
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_LE(most, kTotal);
  EXPECT_LE(most_large, 10u);
  EXPECT_EQ(b.reserved(), 0u);
  EXPECT_EQ(b.reserved_large(), 0u);
}

// The trim comes with the give-back that follows every `trim_every` bytes
// taken, whether other shares are still held or not.
TEST(BodyBudget, TrimmedAfterEnoughBytesWhileOthersAreHeld) {
  int calls = 0;
  Body_budget b([&] { ++calls; }, 100);
  auto take = [&](std::uint64_t bytes) { EXPECT_TRUE(b.reserve(bytes, {1000, 1000, 0}, far())); };
  take(60);
  EXPECT_EQ(calls, 0) << "60 bytes are under the threshold";
  {
    auto held = b.reserve(10, {1000, 1000, 0}, far());
    take(50);
    EXPECT_EQ(calls, 1) << "120 bytes, one share still held";
    take(10);
    EXPECT_EQ(calls, 1) << "the count starts again";
  }
  EXPECT_EQ(calls, 1) << "20 bytes since";
}

// Fewer bytes than that are trimmed once the last share held is given back
// after a share over the ordinary size has ended.
TEST(BodyBudget, TrimmedWhenNoneIsHeldAfterALargerShare) {
  int calls = 0;
  Body_budget b([&] { ++calls; }, 100);
  const Body_budget::Limits limits{1000, 20, 0};
  { auto ordinary = b.reserve(10, limits, far()); }
  EXPECT_EQ(calls, 0) << "an ordinary share, under the threshold";
  {
    auto held = b.reserve(10, limits, far());
    { auto large = b.reserve(30, limits, far()); }
    EXPECT_EQ(calls, 0) << "a share is still held";
  }
  EXPECT_EQ(calls, 1) << "the last share given back after a larger one";
  { auto ordinary = b.reserve(10, limits, far()); }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace q4::brel_service
