// A settable cell shared between threads: written during configuration and
// read from any thread afterwards.
#pragma once

#include <mutex>
#include <utility>

namespace q4 {

template <class T>
class Setting {
 public:
  explicit Setting(T initial) : value_(std::move(initial)) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  T get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

}  // namespace q4
