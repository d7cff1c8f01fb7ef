// Small synchronisation helpers for the thread tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/no_threads.h"

namespace q4::threadext::test {

// A gate that threads wait at until it is opened.
class Gate {
 public:
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `pred` until it holds or `seconds` have passed; gives its last answer.
inline bool eventually(const std::function<bool()>& pred, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// q4::test::ThreadCreationFails, failing the test when it does not take effect.
class ThreadCreationFails : public q4::test::ThreadCreationFails {
 public:
  ThreadCreationFails() { EXPECT_TRUE(set()) << "thread creation was not made to fail"; }
};

}  // namespace q4::threadext::test
