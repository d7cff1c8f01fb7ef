#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/defer.h"
#include "testing/failure.h"
#include "testing/interruptible.h"

namespace q4::test {
namespace {

[[noreturn]] void raise_invalid(const char* text) { throw Invalid_argument(text); }

// What the work, `shown` and `described` raise all end as text; nothing escapes.
TEST(OutcomeText, WhateverIsRaisedBecomesText) {
  const auto shown = [](int r) { return "shown " + std::to_string(r); };
  const auto described = [](const Failure& e) { return "described " + e.message(); };
  const auto failing_description = [](const Failure&) -> std::string { raise_invalid("in described"); };
  struct Case {
    const char* name;
    std::function<std::string()> outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"returns", [&] { return outcome_text<Failure>([] { return 1; }, shown, described); }, "shown 1"},
      {"raises E", [&] { return outcome_text<Failure>([]() -> int { failwith("f"); }, shown, described); },
       "described f"},
      {"raises another", [&] { return outcome_text<Failure>([]() -> int { raise_invalid("f"); }, shown, described); },
       R"(Invalid_argument("f"))"},
      {"shown raises E",
       [&] {
         return outcome_text<Failure>([] { return 1; }, [](int) -> std::string { failwith("s"); }, described);
       },
       "described s"},
      {"shown raises another",
       [&] {
         return outcome_text<Failure>([] { return 1; }, [](int) -> std::string { raise_invalid("s"); }, described);
       },
       R"(Invalid_argument("s"))"},
      {"described raises",
       [&] { return outcome_text<Failure>([]() -> int { failwith("f"); }, shown, failing_description); },
       R"(Invalid_argument("in described"))"},
      {"described raises E",
       [&] {
         return outcome_text<Failure>([]() -> int { failwith("f"); }, shown,
                                      [](const Failure&) -> std::string { failwith("again"); });
       },
       R"(Failure("again"))"},
      {"raised_text, described raises",
       [&] { return raised_text<Failure>([] { failwith("f"); }, failing_description); },
       R"(Invalid_argument("in described"))"},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_NO_THROW(got = c.outcome()) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Runs `call` on a thread of its own and waits up to a minute for it to
// return: false when it has not, and then the thread and everything it uses
// are left behind rather than waited for.
bool returns(std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([done, call = std::move(call)] {
    call();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// Interrupting work that has already ended returns at once.
TEST(Interruptible, InterruptingEndedWorkReturns) {
  auto* work = new Interruptible([] {}, {SYS_read});
  EXPECT_FALSE(work->wait_asleep());  // it has ended
  auto ran = std::make_shared<bool>(true);
  if (!returns([work, ran] { *ran = work->interrupt(); })) {
    ADD_FAILURE() << "interrupt() did not return";
    return;  // `work` stays with the thread that still uses it
  }
  EXPECT_FALSE(*ran);
  work->join();
  delete work;
}

// Work asleep in a system call is interrupted, and that is reported.
TEST(Interruptible, InterruptsAWaitingRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto close_pipe = defer([&] {
    ::close(p[0]);
    ::close(p[1]);
  });
  ssize_t result = 0;
  int error = 0;
  Interruptible reader(
      [&] {
        char c;
        result = ::read(p[0], &c, 1);
        error = errno;
      },
      {SYS_read});
  ASSERT_TRUE(reader.wait_asleep());
  EXPECT_TRUE(reader.interrupt());
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
}

}  // namespace
}  // namespace q4::test
