// Small synchronisation helpers for the thread tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

// While it lives, no new platform thread can be made: the default stack of a
// new thread is larger than the address space.
class ThreadCreationFails {
 public:
  ThreadCreationFails() {
    EXPECT_EQ(::pthread_getattr_default_np(&old_), 0);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    EXPECT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
    EXPECT_EQ(::pthread_setattr_default_np(&huge), 0);
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadCreationFails() {
    ::pthread_setattr_default_np(&old_);
    ::pthread_attr_destroy(&old_);
  }
  ThreadCreationFails(const ThreadCreationFails&) = delete;
  ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;

 private:
  pthread_attr_t old_;
};

}  // namespace q4::threadext::test
