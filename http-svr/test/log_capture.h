// Collects the lines the logging core writes while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brel-idl/lib/debug.h"

namespace q4::http_svr::test {

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    debug::set_line_writer(&write);
  }
  ~LogCapture() { debug::set_line_writer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether a line holds `text`.
  bool saw(std::string_view text) const { return !holding(text).empty(); }

  // The positions, in order of writing, of the lines holding `text`.
  std::vector<std::size_t> holding(std::string_view text) const {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines().size(); ++i)
      if (lines()[i].find(text) != std::string::npos) at.push_back(i);
    return at;
  }

 private:
  static void write(debug::facility, debug::level, std::string_view line) {
    std::lock_guard<std::mutex> g(lock());
    lines().emplace_back(line);
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace q4::http_svr::test
