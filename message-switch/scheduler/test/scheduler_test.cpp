#include "message-switch/scheduler/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "message-switch/scheduler/scheduler_rpc.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"
#include "testing/failure.h"
#include "testing/no_threads.h"

namespace s = q4::message_switch_unix::protocol_unix_scheduler;
using q4::rpc::Value;

namespace {

using q4::test::failure_of;

TEST(SchedulerValues, FormsAndDecodingFailures) {
  EXPECT_EQ(s::rpc_of_time(s::Absolute{1700000000}),
            Value::Enum({Value::String("Absolute"), Value::Int(1700000000)}));
  EXPECT_EQ(s::rpc_of_time(s::Delta{5}), Value::Enum({Value::String("Delta"), Value::Int(5)}));
  EXPECT_EQ(s::time_of_rpc(Value::Enum({Value::String("dELTA"), Value::Int(3)})), s::time{s::Delta{3}});
  EXPECT_EQ(s::rpc_of_handle({10, 2}), Value::Enum({Value::Int(10), Value::Int(2)}));
  EXPECT_EQ(s::handle_of_rpc(Value::Enum({Value::Int(10), Value::Int(2)})), (s::handle{10, 2}));
  const s::dump::dump d{{3, "rpc"}, {-1, "late"}};
  const Value dv = s::dump::rpc_of_dump(d);
  EXPECT_EQ(dv.as_enum()[0], Value::Dict({{"time", Value::Int(3)}, {"thing", Value::String("rpc")}}));
  EXPECT_EQ(s::dump::dump_of_rpc(dv), d);

  EXPECT_EQ(failure_of([] { s::time_of_rpc(Value::Enum({Value::String("Later"), Value::Int(1)})); }),
            "Unhandled pattern when unmarshalling variant type: found '[S(later);I(1)]'");
  EXPECT_EQ(failure_of([] { s::handle_of_rpc(Value::Int(1)); }), "Expecting Rpc.Enum, but found 'I(1)'");
  EXPECT_EQ(failure_of([] { s::dump::dump_item_of_rpc(Value::Int(1)); }), "Expecting Rpc.Dict, but found 'I(1)'");
  EXPECT_EQ(failure_of([] { s::dump::dump_item_of_rpc(Value::Dict({{"time", Value::Int(1)}})); }),
            "Undefined field: Expecting 'thing'");
}

// Runs `f` in a child of fork and gives what it gives ("no answer" when the
// child raised, or had not ended within 30 s and was killed). The child's
// scheduler starts empty and without its thread, so that `f` may drive
// process_expired by hand, and this process's schedule is left as it was.
std::string alone(const std::function<std::string()>& f) {
  if (!q4::test::wait_until_other_threads_sleep()) return "other threads kept running";
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    try {
      out = f();
    } catch (...) {
      ::_exit(1);
    }
    const bool sent = ::write(p[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(p[1]);
  const q4::unixext::Fd from_child(p[0]);
  if (pid < 0 || q4::test::reap_children({pid}, 30) != 1) return "no answer";
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(from_child.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Scheduler, ExpiredEventsRunLatestDeadlineFirstThenInSchedulingOrder) {
  EXPECT_EQ(alone([] {
              std::vector<std::string> ran;
              const auto t = s::now();
              s::one_shot(s::Absolute{t - 2}, "early", [&] { ran.push_back("early"); });
              s::one_shot(s::Absolute{t - 1}, "a", [&] { ran.push_back("a"); });
              auto hb = s::one_shot(s::Absolute{t - 1}, "b", [&] { ran.push_back("b"); });
              s::one_shot(s::Absolute{t - 1}, "raises", [&] {
                ran.push_back("raises");
                throw q4::Failure("boom");
              });
              s::one_shot(s::Absolute{t - 1}, "c", [&] { ran.push_back("c"); });
              s::one_shot(s::Absolute{t + 100}, "future", [&] { ran.push_back("future"); });
              s::cancel(hb);
              std::string out = "scheduled " + std::to_string(s::dump::make().size());
              out += s::process_expired() ? "; due:" : "; none due:";
              for (const auto& r : ran) out += " " + r;
              out += s::process_expired() ? "; due again" : "; none due again";
              out += "; left:";
              for (const auto& l : s::dump::make()) {
                out += " " + l.thing + (l.time >= 99 && l.time <= 101 ? "" : " at " + std::to_string(l.time));
              }
              return out;
            }),
            "scheduled 5; due: a raises c early; none due again; left: future");
}

// A delay beyond what the clock holds is due at the last second it holds,
// not wrapped around into one already past.
TEST(Scheduler, ADeltaBeyondTheClockIsNeverDue) {
  EXPECT_EQ(alone([] {
              bool ran = false;
              const auto h = s::one_shot(s::Delta{std::numeric_limits<std::int64_t>::max()}, "far", [&] { ran = true; });
              std::string out = s::process_expired() || ran ? "due" : "not due";
              return out + (h.deadline == std::numeric_limits<std::int64_t>::max() ? ", at the last second" : "");
            }),
            "not due, at the last second");
}

// Leaves the schedule as it found it.
TEST(Scheduler, DeltaZeroIsDueAtTheRoundedUpSecondAndHandlesCountUp) {
  const double before = q4::unixext::gettimeofday();
  auto h1 = s::one_shot(s::Delta{0}, "x", [] {});
  const double after = q4::unixext::gettimeofday();
  auto h2 = s::one_shot(s::Delta{0}, "y", [] {});
  s::cancel(h1);
  s::cancel(h2);
  EXPECT_EQ(h2.id, h1.id + 1);
  EXPECT_GE(static_cast<double>(h1.deadline), before);
  EXPECT_LE(static_cast<double>(h1.deadline), after + 1.0);
}

TEST(SchedulerDelay, PendingSignalEndsTheNextWaitAtOnceAndTimeoutGivesTrue) {
  auto d = s::delay::make();
  s::delay::signal(*d);
  EXPECT_FALSE(s::delay::wait(*d, 10.0));
  EXPECT_TRUE(s::delay::wait(*d, 0.05));
  EXPECT_TRUE(s::delay::wait(*d, -3.0));  // returns at once
  // A signal from another thread, during the wait or just before it.
  auto waited = std::async(std::launch::async, [&] { return s::delay::wait(*d, 60.0); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  s::delay::signal(*d);
  EXPECT_FALSE(waited.get());
}

// Once started, the thread stays for the rest of the process. Deadlines are
// whole seconds: an event never runs before the second before its deadline,
// and events run in deadline order.
TEST(SchedulerThread, RunsEventsInDeadlineOrderNotBeforeTheirSecondAndWakesForNewOnes) {
  s::start();
  s::start();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, double>> ran;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard g(m);
      ran.emplace_back(what, q4::unixext::gettimeofday());
      cv.notify_all();
    };
  };
  // The first pass of the thread sees an empty schedule; these wake it.
  // Deadlines from one reading of the clock, at least a second away, so
  // that none falls due before it is cancelled, and two seconds apart: a
  // pass that comes just after a whole second it waited for finds the
  // deadline of the second after due too, and runs the later one first.
  const auto t = s::now();
  const auto two = s::one_shot(s::Absolute{t + 4}, "two", note("two"));
  s::one_shot(s::Absolute{t + 2}, "raises", [] { throw q4::Failure("ignored"); });
  auto h = s::one_shot(s::Absolute{t + 2}, "cancelled", note("cancelled"));
  const auto one = s::one_shot(s::Absolute{t + 2}, "one", note("one"));
  s::cancel(h);
  std::unique_lock l(m);
  // Well short of the hour the thread sleeps when nothing wakes it.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return ran.size() >= 2; }));
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].first, "one");
  EXPECT_EQ(ran[1].first, "two");
  EXPECT_GT(ran[0].second, static_cast<double>(one.deadline - 1));
  EXPECT_GT(ran[1].second, static_cast<double>(two.deadline - 1));
}

// A child of fork has a scheduler of its own, started at its first use
// there, without the events of its parent: they never run in the child.
TEST(SchedulerThread, AChildOfForkStartsItsOwnWithoutTheParentsEvents) {
  s::start();
  void* page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* ran_in_child = new (page) std::atomic<int>(0);
  const pid_t parent = ::getpid();
  const auto parents = s::one_shot(s::Delta{1}, "parent's", [parent, ran_in_child] {
    if (::getpid() != parent) *ran_in_child = 1;
  });
  // The child's event falls due after the parent's.
  EXPECT_EQ(alone([] {
              s::start();
              std::atomic<bool> ran{false};
              s::one_shot(s::Delta{2}, "child's", [&] { ran = true; });
              return q4::test::wait_until([&] { return ran.load(); }) ? "ran" : "did not run";
            }),
            "ran");
  EXPECT_EQ(ran_in_child->load(), 0);
  s::cancel(parents);
  ::munmap(page, sizeof(std::atomic<int>));
}

// A scheduler thread that cannot be made is not taken as started: `start`
// raises the system's error, and the next `start` makes the thread.
TEST(SchedulerThread, AThreadThatCannotBeMadeIsNotTakenAsStarted) {
  EXPECT_EQ(alone([] {
              std::string out;
              {
                q4::test::ThreadCreationFails no_threads;
                if (!no_threads.set()) return std::string("thread creation not made to fail");
                try {
                  s::start();
                  out = "started";
                } catch (const q4::Unix_error& e) {
                  out = e.err() == EAGAIN ? "refused" : "refused with another error";
                }
              }
              s::start();
              std::atomic<bool> ran{false};
              s::one_shot(s::Delta{0}, "after", [&] { ran = true; });
              return out + (q4::test::wait_until([&] { return ran.load(); }) ? ", then ran" : ", then did not run");
            }),
            "refused, then ran");
}

}  // namespace
