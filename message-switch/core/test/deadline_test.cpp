#include "message-switch/core/deadline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/exn.h"
#include "testing/child.h"
#include "testing/no_threads.h"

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

// Runs `f` in a child of fork and gives its exit status (0: as expected);
// a child that has not ended within 30 s is killed and counts as failed.
int in_child(const std::function<int()>& f) {
  if (!q4::test::wait_until_other_threads_sleep()) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  return q4::test::reap_children({pid}, 30) == 1 ? 0 : 1;
}

// A child of fork has a watchdog of its own: its deadlines fire there,
// while an exchange of the parent armed before the fork is never cut by the
// child (its expiry would shut down the socket both share).
TEST(DeadlineGuard, AChildOfForkHasItsOwnWatchdogWithoutTheParentsDeadlines) {
  ASSERT_TRUE(deadline_passes(0));  // the parent's watchdog runs
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const auto close_both = q4::defer([&] {
    ::close(sv[0]);
    ::close(sv[1]);
  });
  const int ours = sv[0], peer = sv[1];
  // Set when the parent's expiry runs in the child.
  void* page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* cut_by_child = new (page) std::atomic<int>(0);
  const pid_t parent = ::getpid();
  Deadline_guard exchange(1, [fd = ours, parent, cut_by_child] {
    if (::getpid() != parent) *cut_by_child = 1;
    ::shutdown(fd, SHUT_RDWR);
  });
  ASSERT_TRUE(q4::test::wait_until_other_threads_sleep());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own deadline, then one past the parent's.
    if (!deadline_passes(0.5, 2)) ::_exit(1);
    ::_exit(deadline_passes(1) ? 0 : 2);
  }
  const bool ended_in_time = !exchange.end();
  EXPECT_EQ(q4::test::reap_children({pid}, 30), 1);
  EXPECT_EQ(cut_by_child->load(), 0);
  if (ended_in_time) {
    // The parent's connection is still whole.
    ASSERT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1);
    char c = 0;
    EXPECT_EQ(::recv(ours, &c, 1, 0), 1);
  }
  ::munmap(page, sizeof(std::atomic<int>));
}

// Children forked while other threads arm and end deadlines (and so hold the
// watchdog's lock now and then) each finish their first bounded exchange: a
// child that has not within 5 s is killed by its alarm and counted.
// The forks begin once the threads have settled: a thread that is starting
// allocates, and a child forked meanwhile can find a lock of the sanitizers'
// allocator held for good.
TEST(DeadlineGuard, ChildrenForkedWhileOtherThreadsArmDeadlinesBoundTheirOwn) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds[2] = {0, 0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&, i] {
      // One expires at once, in the watchdog thread; the other is ended first.
      while (!stop) {
        Deadline_guard g(i == 0 ? 0.0 : 3600.0, [] {});
        (void)g.end();
        ++rounds[i];
      }
    });
  }
  const bool settled = q4::test::wait_until([&] { return rounds[0] > 100 && rounds[1] > 100; });
  std::vector<pid_t> children;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(5);
      ::_exit(deadline_passes(0, 5) ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_TRUE(settled);
  EXPECT_EQ(children.size(), 200u);
  EXPECT_EQ(q4::test::reap_children(children, 60), static_cast<int>(children.size()));
}

// A watchdog thread that cannot be made is not taken as started: the guard
// raises the system's error and arms nothing, and the next guard starts it.
TEST(DeadlineGuard, AWatchdogThreadThatCannotBeMadeIsTriedAgain) {
  EXPECT_EQ(in_child([] {
              {
                q4::test::ThreadCreationFails no_threads;
                if (!no_threads.set()) return 3;
                try {
                  Deadline_guard g(0, [] {});
                  return 1;
                } catch (const Unix_error& e) {
                  if (e.err() != EAGAIN) return 2;
                }
              }
              return deadline_passes(0) ? 0 : 4;
            }),
            0);
}

}  // namespace
}  // namespace q4::message_switch_core
