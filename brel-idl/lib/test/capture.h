// A line writer that keeps every line, and a fixture that installs it over a
// freshly reset logging state.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "brel-idl/lib/debug.h"

namespace q4::debug::testing {

struct written {
  facility f;
  level l;
  std::string line;
  bool operator==(const written&) const = default;
};

inline std::mutex captured_lock;
inline std::vector<written> captured;

inline void capture(facility f, level l, std::string_view line) {
  std::lock_guard<std::mutex> guard(captured_lock);
  captured.push_back({f, l, std::string(line)});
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
    std::lock_guard<std::mutex> guard(captured_lock);
    return std::exchange(captured, {});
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
