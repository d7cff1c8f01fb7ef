// Restores a process-wide setting when a test ends, whatever the test set it to.
#pragma once

#include "base/setting.h"

namespace q4::test {

template <class T>
class SettingGuard {
 public:
  explicit SettingGuard(Setting<T>& s) : setting_(s), saved_(s.get()) {}
  // Saves the current value, then sets v.
  SettingGuard(Setting<T>& s, T v) : SettingGuard(s) { s.set(std::move(v)); }
  ~SettingGuard() { setting_.set(saved_); }
  SettingGuard(const SettingGuard&) = delete;
  SettingGuard& operator=(const SettingGuard&) = delete;

 private:
  Setting<T>& setting_;
  T saved_;
};

}  // namespace q4::test
