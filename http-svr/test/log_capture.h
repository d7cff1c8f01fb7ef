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
  bool saw(std::string_view text) const {
    std::lock_guard<std::mutex> g(lock());
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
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
