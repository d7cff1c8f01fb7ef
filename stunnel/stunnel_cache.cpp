/*
 * Keeps idle tunnels in three tables that change together under one mutex: the tunnel and its time
 * of adding by internal id, and a list of ids by endpoint. Adding fills all three and then
 * collects; removing collects first and then picks from what is left. The collection runs with the
 * mutex already held and must not lock it again, since std::mutex is not recursive. The free
 * functions at the end forward to one shared instance.
 */
#include "stunnel/stunnel_cache.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "brel-idl/lib/debug.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::stunnel_cache {
namespace {

const debug::Logger& log() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("stunnel_cache"));  // outlives exit
  return l;
}

bool refused_legacy(const stunnel::t& x) { return x.legacy && !stunnel::is_legacy_protocol_and_ciphersuites_allowed(); }

// Disconnects every tunnel (waiting, no force); the first failure is raised
// once all have been tried.
void disconnect_all(std::vector<stunnel::t>& tunnels) {
  std::exception_ptr first;
  for (auto& x : tunnels) {
    try {
      stunnel::disconnect(x, true, false);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace

std::string id_of_stunnel(const stunnel::t& x) { return x.unique_id ? std::to_string(*x.unique_id) : "unknown"; }

Cache::Cache(std::function<double()> now) : now_(std::move(now)) {}

// The verified flag shifts the port's part by one: where std::hash of an integer is the integer
// itself, port 443 gives 13733 unverified and 13734 verified.
std::size_t Cache::key_hash::operator()(const key& k) const noexcept {
  const std::size_t h = std::hash<std::string>()(std::get<0>(k));
  return h ^ (std::hash<std::int64_t>()(std::get<1>(k)) * 31 + (std::get<2>(k) ? 1 : 0));
}

void Cache::unlocked_gc() {
  const double now = now_();
  std::vector<std::int64_t> ids;
  ids.reserve(stunnels_.size());
  for (const auto& [id, x] : stunnels_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::int64_t> expired, kept;
  // Both time limits are strict, so a tunnel idle for exactly 300 s stays. A clock set back gives
  // negative differences, which expire nothing.
  for (std::int64_t id : ids) {
    const stunnel::t& x = stunnels_.at(id);
    if (refused_legacy(x)) {
      log().info("Expiring stunnel id %s because it is legacy-mode.", id_of_stunnel(x).c_str());
      expired.push_back(id);
    } else if (now - x.connected_time > max_age || now - times_.at(id) > max_idle) {
      expired.push_back(id);
    } else {
      kept.push_back(id);
    }
  }
  if (kept.size() > max_stunnel) {
    // Ids grow with each add, so descending order puts the newest first. With ids 0 to 70 kept,
    // position 70 holds id 0, and that one goes.
    std::sort(kept.begin(), kept.end(), std::greater<>());
    expired.insert(expired.end(), kept.begin() + max_stunnel, kept.end());
    kept.resize(max_stunnel);
  }
  if (expired.empty()) return;
  std::vector<stunnel::t> gone;
  gone.reserve(expired.size());
  for (std::int64_t id : expired) {
    gone.push_back(std::move(stunnels_.at(id)));
    stunnels_.erase(id);
    times_.erase(id);
  }
  // Must follow the erasures above, because an id counts as dead when stunnels_ lacks it. This
  // also drops lists that remove has left empty.
  for (auto it = index_.begin(); it != index_.end();) {
    auto& l = it->second;
    l.erase(std::remove_if(l.begin(), l.end(), [&](std::int64_t id) { return !stunnels_.count(id); }), l.end());
    it = l.empty() ? index_.erase(it) : std::next(it);
  }
  disconnect_all(gone);
}

void Cache::add(stunnel::t x) {
  // Tested before the lock is taken, so this wait for a child blocks no other user of the cache.
  // If legacy mode ends after the test, the collection below catches the tunnel.
  if (refused_legacy(x)) {
    log().info("Legacy-protocol stunnel (id=%s) not allowed in cache: disconnecting.", id_of_stunnel(x).c_str());
    stunnel::disconnect(x, true, true);
    return;
  }
  const double now = now_();
  std::lock_guard<std::mutex> g(m_);
  const std::int64_t id = counter_++;
  times_[id] = now;
  // The key copies the host here, before x is moved into the table.
  auto& ids = index_[key{x.host, x.port, x.verified}];
  ids.insert(ids.begin(), id);
  stunnels_.emplace(id, std::move(x));
  // May expire the tunnel just added, if it was made more than max_age ago.
  unlocked_gc();
}

stunnel::t Cache::remove(const std::string& host, std::int64_t port, bool verified) {
  std::lock_guard<std::mutex> g(m_);
  unlocked_gc();
  const auto it = index_.find(key{host, port, verified});
  if (it == index_.end()) throw Not_found();
  auto& ids = it->second;
  std::vector<std::pair<std::int64_t, double>> by_time;
  for (std::int64_t id : ids) by_time.emplace_back(id, times_.at(id));
  // The list [1, 0] with times 11 and 10 becomes [0, 1], so id 0 is handed out. Equal times keep
  // the list order, so the newer id wins.
  std::stable_sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // An endpoint whose last tunnel was handed out can still have an empty list in index_.
  if (by_time.empty()) throw Not_found();
  const std::int64_t id = by_time.front().first;
  stunnel::t x = std::move(stunnels_.at(id));
  stunnels_.erase(id);
  times_.erase(id);
  ids.erase(std::find(ids.begin(), ids.end(), id));
  return x;
}

stunnel::t Cache::connect(const std::string& host, std::int64_t port, bool verified,
                          std::optional<bool> use_fork_exec_helper, stunnel::log_fn write_to_log) {
  // The lock is released when remove returns, so starting a new child holds up no other caller.
  // Only Not_found leads to a new tunnel; a failed disconnect during the collection propagates.
  try {
    return remove(host, port, verified);
  } catch (const Not_found&) {
    log().info("connect did not find cached stunnel for endpoint %s:%lld", host.c_str(), static_cast<long long>(port));
  }
  stunnel::Connect_options o;
  if (use_fork_exec_helper) o.use_fork_exec_helper = *use_fork_exec_helper;
  o.write_to_log = std::move(write_to_log);
  o.verify_cert = verified;
  return stunnel::connect(host, port, o);
}

void Cache::flush() {
  std::lock_guard<std::mutex> g(m_);
  log().info("Flushing cache of all %zu stunnels.", stunnels_.size());
  std::vector<stunnel::t> gone;
  gone.reserve(stunnels_.size());
  for (auto& [id, x] : stunnels_) gone.push_back(std::move(x));
  stunnels_.clear();
  times_.clear();
  index_.clear();
  // The tables are already empty, so a failure here leaves nothing cached, but it skips the
  // closing log line.
  disconnect_all(gone);
  log().info("Flushed!");
}

void Cache::gc() {
  std::lock_guard<std::mutex> g(m_);
  unlocked_gc();
}

std::size_t Cache::size() {
  std::lock_guard<std::mutex> g(m_);
  return stunnels_.size();
}

// Since the clock is the time of day, setting it forward by more than max_idle expires every
// cached tunnel at the next collection.
Cache& cache() {
  static Cache* c = new Cache([] { return unixext::gettimeofday(); });  // outlives exit
  return *c;
}

void add(stunnel::t x) { cache().add(std::move(x)); }
stunnel::t remove(const std::string& host, std::int64_t port, bool verified) {
  return cache().remove(host, port, verified);
}
stunnel::t connect(const std::string& host, std::int64_t port, bool verified, std::optional<bool> use_fork_exec_helper,
                   stunnel::log_fn write_to_log) {
  return cache().connect(host, port, verified, use_fork_exec_helper, std::move(write_to_log));
}
void flush() { cache().flush(); }
void gc() { cache().gc(); }

}  // namespace q4::stunnel_cache
