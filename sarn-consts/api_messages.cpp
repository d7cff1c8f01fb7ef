#include "sarn-consts/api_messages.h"

#include <deque>
#include <mutex>
#include <string>

namespace q4::api_messages {
namespace {

struct Registry {
  std::mutex lock;
  std::vector<Alert> alerts;      // in registration order; guarded by `lock`
  std::deque<std::string> names;  // the names addMessage copied; guarded by `lock`
};

// Built with the catalogue on first use and never destroyed.
Registry& registry() {
  static Registry* const r = [] {
    auto* fresh = new Registry;
    fresh->alerts.assign(catalogue().begin(), catalogue().end());
    return fresh;
  }();
  return *r;
}

}  // namespace

Alert addMessage(std::string_view name, std::int64_t priority) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const Alert alert{r.names.emplace_back(name), priority};
  r.alerts.push_back(alert);
  return alert;
}

std::vector<Alert> message_list() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return {r.alerts.rbegin(), r.alerts.rend()};
}

void init() { (void)registry(); }

}  // namespace q4::api_messages
