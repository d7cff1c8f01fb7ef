// A line writer that keeps every line, and a fixture that installs it over a
// freshly reset logging state.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brel-idl/lib/debug.h"

namespace q4::debug::testing {

struct written {
  facility f;
  level l;
  std::string line;
  bool operator==(const written&) const = default;
};

// The captured lines. Never destroyed: connection threads of a server under
// test may still log while the test program exits.
struct Captured {
  std::mutex lock;
  std::condition_variable added;
  std::vector<written> lines;  // guarded by lock
};
inline Captured& captured() {
  static auto* c = new Captured;
  return *c;
}

inline void capture(facility f, level l, std::string_view line) {
  Captured& c = captured();
  std::lock_guard<std::mutex> guard(c.lock);
  c.lines.push_back({f, l, std::string(line)});
  c.added.notify_all();
}

// Waits until a captured line not yet taken ends with `tail`; false when none
// has after `timeout`.
inline bool wait_for_line(std::string_view tail, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  Captured& c = captured();
  std::unique_lock<std::mutex> guard(c.lock);
  return c.added.wait_for(guard, timeout, [&] {
    return std::any_of(c.lines.begin(), c.lines.end(), [&](const written& w) { return w.line.ends_with(tail); });
  });
}

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_levels();
    set_facility(facility::daemon);
    set_line_writer(&capture);
    take();
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    host = buf;
    tid = std::to_string(get_thread_id());
  }
  void TearDown() override {
    set_line_writer(nullptr);
    reset_levels();
    set_facility(facility::daemon);
  }
  static std::vector<written> take() {
    Captured& c = captured();
    std::lock_guard<std::mutex> guard(c.lock);
    return std::exchange(c.lines, {});
  }
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& w : take()) out.push_back(w.line);
    return out;
  }
  // "[<word>|<host>|<tid> <thread>|<task>|<name>] " with the word padded to five.
  std::string head(std::string word, const std::string& name, const std::string& task = "",
                   const std::string& thread = "") const {
    if (word.size() < 5) word.insert(0, 5 - word.size(), ' ');
    return "[" + word + "|" + host + "|" + tid + " " + thread + "|" + task + "|" + name + "] ";
  }
  std::string host;
  std::string tid;
};

}  // namespace q4::debug::testing
