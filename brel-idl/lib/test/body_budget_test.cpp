#include "brel-idl/lib/body_budget.h"
#include "testing/child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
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

// The calls of a budget's trim, and when each came.
struct Trims {
  std::atomic<int> calls{0};
  std::atomic<Clock::rep> last{0};
  std::function<void()> fn() {
    return [this] {
      last = Clock::now().time_since_epoch().count();
      ++calls;
    };
  }
  Clock::time_point last_at() const { return Clock::time_point(Clock::duration(last.load())); }
  // Whether a call beyond the first `n` comes within `seconds`.
  bool more_than(int n, double seconds = 10) const {
    return q4::test::wait_until([&] { return calls > n; }, seconds);
  }
};

constexpr Body_budget::Limits kTwoKinds{1000, 20, 0};  // over 20 bytes: a larger share

void share(Body_budget& b, std::uint64_t bytes) { EXPECT_TRUE(b.reserve(bytes, kTwoKinds, far())); }

// The trim comes once, a delay after the last of larger shares given back
// one after another, from a thread of the budget's, whether ordinary shares
// are held or not.
TEST(BodyBudget, TrimmedOnceADelayAfterTheLastLargerShare) {
  using namespace std::chrono_literals;
  Trims trims;
  Body_budget b(trims.fn(), 300ms);
  auto held = b.reserve(10, kTwoKinds, far());
  const auto t0 = Clock::now();
  share(b, 30);
  ASSERT_TRUE(trims.more_than(0));
  EXPECT_GE(trims.last_at() - t0, 300ms);
  for (int round = 1; round <= 2; ++round) {
    const auto t1 = Clock::now();
    for (int i = 0; i < 5; ++i) share(b, 30);
    ASSERT_TRUE(trims.more_than(round)) << "round " << round;
    EXPECT_GE(trims.last_at() - t1, 300ms);
  }
  EXPECT_FALSE(trims.more_than(3, 1.0)) << "one trim a run";
}

// Ordinary shares never trim, nor put off the trim a larger one set.
TEST(BodyBudget, OrdinarySharesNeitherCauseNorPutOffATrim) {
  using namespace std::chrono_literals;
  Trims trims;
  Body_budget b(trims.fn(), 100ms);
  for (int i = 0; i < 1000; ++i) share(b, 20);
  EXPECT_FALSE(trims.more_than(0, 0.5)) << "20 KB of ordinary shares";
  share(b, 21);
  const auto t0 = Clock::now();
  // Ordinary shares given back without a pause until the trim comes.
  while (trims.calls == 0 && Clock::now() - t0 < 10s) share(b, 20);
  EXPECT_EQ(trims.calls, 1);
}

// A larger share taken before the trim is due holds it off; its own
// give-back sets it again.
TEST(BodyBudget, ALargerShareTakenSinceHoldsTheTrimOff) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 5; ++attempt) {
    Trims trims;
    Body_budget b(trims.fn(), 300ms);
    const auto t0 = Clock::now();
    share(b, 30);
    std::optional<Body_budget::Reservation> second = b.reserve(30, kTwoKinds, far());
    ASSERT_TRUE(second);
    if (Clock::now() - t0 >= 300ms) continue;  // taken late (a loaded machine), after the trim was due
    EXPECT_FALSE(trims.more_than(0, 1.0)) << "while the second is held";
    const auto t1 = Clock::now();
    second.reset();
    ASSERT_TRUE(trims.more_than(0));
    EXPECT_GE(trims.last_at() - t1, 300ms);
    return;
  }
  FAIL() << "the second share was never taken within the delay";
}

// In a burst, a share of at least trim_at_once bytes (here 4 MiB) given back
// while another larger share is held or waits for room trims at once, in the
// thread that gives it back; smaller larger shares never do, however many
// end so, and shares given back with no other held nor waiting leave the
// trim to the timer.
TEST(BodyBudget, ABurstOfLargerSharesTrimsAtOnce) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  const Body_budget::Limits limits{256 * MiB, 64 * KiB, 0};
  const struct {
    const char* name;
    std::uint64_t held;                 // held meanwhile: 0 (nothing), 64 KiB (ordinary) or more
    std::vector<std::uint64_t> alone;   // given back first, with nothing else held
    std::vector<std::uint64_t> burst;   // then given back one by one while `held` is held
    int trims;
  } rows[] = {
      {"one of 4 MiB", 100 * KiB, {}, {4 * MiB}, 1},
      {"16 MiB bodies: one trim each", 100 * KiB, {}, {16 * MiB, 16 * MiB, 16 * MiB}, 3},
      {"4 MiB less a byte", 100 * KiB, {}, {4 * MiB - 1}, 0},
      {"1 MiB bodies: never", 100 * KiB, {}, std::vector<std::uint64_t>(32, MiB), 0},
      {"300 KiB bodies: never", 100 * KiB, {}, std::vector<std::uint64_t>(100, 300 * KiB), 0},
      {"smaller ones beside larger ones add nothing", 100 * KiB, {}, {3 * MiB, 3 * MiB, 5 * MiB, 3 * MiB}, 1},
      {"only an ordinary share held", 64 * KiB, {}, {16 * MiB, 16 * MiB}, 0},
      {"nothing held", 0, {16 * MiB, 16 * MiB}, {}, 0},
      {"given back alone, then 4 MiB less a byte in a burst", 100 * KiB, {16 * MiB, 16 * MiB}, {4 * MiB - 1}, 0},
  };
  for (const auto& row : rows) {
    Trims trims;
    Body_budget b(trims.fn(), 1h, 4 * MiB);
    for (std::uint64_t bytes : row.alone) EXPECT_TRUE(b.reserve(bytes, limits, far())) << row.name;
    const std::optional<Body_budget::Reservation> held = b.reserve(row.held, limits, far());
    for (std::uint64_t bytes : row.burst) EXPECT_TRUE(b.reserve(bytes, limits, far())) << row.name;
    EXPECT_EQ(trims.calls, row.trims) << row.name;
  }
  // Larger shares that take turns, the room of one at a time between them:
  // one given back while the next waits for its room is in a burst too.
  Trims trims;
  Body_budget b(trims.fn(), 1h, 4 * MiB);
  const Body_budget::Limits one_at_a_time{24 * MiB, 64 * KiB, 8 * MiB};
  std::optional<Body_budget::Reservation> first = b.reserve(16 * MiB, one_at_a_time, far());
  auto next = std::async(std::launch::async, [&] { return b.reserve(16 * MiB, one_at_a_time, far()).has_value(); });
  ASSERT_TRUE(q4::test::wait_until([&] { return b.waiting() == 1; }));
  first.reset();
  EXPECT_EQ(trims.calls, 1) << "given back while the next waited";
  EXPECT_TRUE(next.get());
  EXPECT_EQ(trims.calls, 1) << "the last one, given back alone, is left to the timer";
}

// A budget going away with a trim set neither waits for it nor makes it.
TEST(BodyBudget, GoingAwayWithATrimSetLeavesItUndone) {
  using namespace std::chrono_literals;
  Trims trims;
  auto gone = std::async(std::launch::async, [&] {
    Body_budget b(trims.fn(), 1h);
    share(b, 30);
  });
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(trims.calls, 0);
}

// In the child of a fork made while the parent's trim thread runs, a larger
// share given back trims too: that thread is not in the child.
TEST(BodyBudget, TrimmedInAChildForkedWhileTheTrimThreadRuns) {
  using namespace std::chrono_literals;
  const pid_t parent = ::getpid();
  std::atomic<bool> hold{true}, trimming{false};
  std::atomic<int> calls{0};
  Body_budget b(
      [&] {
        trimming = true;
        while (::getpid() == parent && hold) std::this_thread::yield();
        ++calls;
      },
      10ms);
  share(b, 30);
  ASSERT_TRUE(q4::test::wait_until([&] { return trimming.load(); }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    share(b, 30);
    ::_exit(q4::test::wait_until([&] { return calls > 0; }, 10) ? 0 : 1);
  }
  EXPECT_EQ(q4::test::reap_children({child}, 20), 1);
  hold = false;
  EXPECT_TRUE(q4::test::wait_until([&] { return calls == 1; }));
}

// The threads of this process sleeping now, by id.
std::vector<std::string> sleeping_threads() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    if (end != std::string::npos && line.compare(end + 2, 1, "S") == 0) out.push_back(e.path().filename());
  }
  return out;
}

// A child of fork made while the trim thread waits for its time can use the
// budget and destroy it: the parent's thread is not there, and what it waits
// on is left alone.
TEST(BodyBudget, AChildForkedWhileTheTrimThreadWaitsCanDestroyTheBudget) {
  using namespace std::chrono_literals;
  for (const bool used : {false, true}) {
    SCOPED_TRACE(used ? "used, then destroyed" : "destroyed");
    const auto before = sleeping_threads().size();
    auto b = std::make_unique<Body_budget>([] {}, 1h);
    share(*b, 30);
    // The trim thread sleeps: it waits for its time, as nothing else holds
    // the budget's lock.
    ASSERT_TRUE(q4::test::wait_until([&] { return sleeping_threads().size() == before + 1; }));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (used) share(*b, 30);
      b.reset();
      ::_exit(0);
    }
    EXPECT_EQ(q4::test::reap_children({child}, 20), 1);
  }
}

// A child of fork made while a thread of the parent waits for room takes a
// share that fits at once, though the waiter was first in line, and can
// destroy the budget: that waiter is not in the child.
TEST(BodyBudget, AChildForkedWhileAThreadWaitsForRoomCanUseAndDestroyTheBudget) {
  const Body_budget::Limits limits{kTotal, 2, 6};  // larger shares: 10 together
  auto b = std::make_unique<Body_budget>();
  std::optional<Body_budget::Reservation> held = b->reserve(4, limits, far());
  auto waiter = std::async(std::launch::async, [&] { return b->reserve(10, limits, far()).has_value(); });
  ASSERT_TRUE(q4::test::wait_until([&] { return b->waiting() == 1; }));
  const auto forked = Clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool given = b->reserve(4, limits, forked + std::chrono::seconds(2)).has_value();
    held.reset();
    b.reset();
    ::_exit(!given ? 1 : Clock::now() - forked > std::chrono::seconds(2) ? 2 : 0);
  }
  EXPECT_EQ(q4::test::reap_children({child}, 20), 1) << "the share given and the budget destroyed within 2 s";
  held.reset();
  EXPECT_TRUE(waiter.get());
}

// A fork waits until no thread holds the budget's lock: children forked
// while another thread takes and gives back shares without pause can all
// take one.
TEST(BodyBudget, AChildForkedWhileAnotherThreadUsesTheBudgetCanUseIt) {
  using namespace std::chrono_literals;
  Body_budget b([] {}, 1h);
  std::atomic<bool> stop{false};
  std::atomic<int> shares{0};
  std::thread user([&] {
    while (!stop) {
      share(b, 30);
      ++shares;
    }
  });
  ASSERT_TRUE(q4::test::wait_until([&] { return shares > 100; }));
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(b.reserve(30, kTwoKinds, far()) ? 0 : 1);
    if (child > 0) children.push_back(child);
  }
  stop = true;
  user.join();
  EXPECT_EQ(children.size(), 20u);
  EXPECT_EQ(q4::test::reap_children(children, 20), static_cast<int>(children.size()));
}

}  // namespace
}  // namespace q4::brel_service
