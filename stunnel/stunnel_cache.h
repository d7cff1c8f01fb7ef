// A cache of idle TLS tunnels (stunnel.h), so that the next connection to an
// endpoint (host, port, verified) can take one instead of starting a child.
//
// A cached tunnel belongs to the cache until `remove` hands it out, a
// collection expires it or `flush` disconnects it. Collections run inside
// `add`, `remove` and `gc` only: a tunnel is expired when it was made in
// legacy mode and legacy mode is now off, when it is older than max_age, or
// when it has been idle longer than max_idle; beyond max_stunnel tunnels the
// earliest added go. The cache does not test that a tunnel still works.
//
// One mutex guards the tables; add (its caching part), remove, gc and flush
// hold it throughout, including the disconnects they do, each of which waits
// for its child. Expired tunnels leave the tables before they are
// disconnected, so a failing disconnect leaves no dead tunnel cached; every
// expired tunnel is disconnected and the first failure then propagates.
// Logs go to the logger "stunnel_cache".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "stunnel/stunnel.h"

namespace q4::stunnel_cache {

inline constexpr std::size_t max_stunnel = 70;
inline constexpr double max_age = 10800.0;  // seconds since the tunnel was made
inline constexpr double max_idle = 300.0;   // seconds since it was added

// The name of a tunnel in log texts: its unique_id in decimal, or "unknown".
std::string id_of_stunnel(const stunnel::t& x);

class Cache {
 public:
  // `now` gives the current time in seconds since the epoch.
  explicit Cache(std::function<double()> now);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Takes the tunnel back (then collects), or disconnects it at once (waiting,
  // with force) when it was made in legacy mode and legacy mode is off.
  void add(stunnel::t x);
  // Collects, then hands out the tunnel for the endpoint that was added
  // earliest. Raises q4::Not_found when there is none.
  stunnel::t remove(const std::string& host, std::int64_t port, bool verified);
  // A cached tunnel for the endpoint, else a new one from stunnel::connect
  // (verification as given, no unique id, no extended diagnosis), which the
  // caller adds when done.
  stunnel::t connect(const std::string& host, std::int64_t port, bool verified,
                     std::optional<bool> use_fork_exec_helper = std::nullopt,
                     stunnel::log_fn write_to_log = {});
  // Disconnects every cached tunnel and empties the cache.
  void flush();
  // A collection.
  void gc();
  // The number of tunnels cached.
  std::size_t size();

 private:
  using key = std::tuple<std::string, std::int64_t, bool>;
  struct key_hash {
    std::size_t operator()(const key& k) const noexcept;
  };
  // The collection; the caller holds m_. Private as m_ is: no caller outside
  // the cache could hold the lock it needs, so others collect through gc().
  void unlocked_gc();

  std::function<double()> now_;
  std::mutex m_;
  std::int64_t counter_ = 0;
  std::unordered_map<std::int64_t, stunnel::t> stunnels_;
  std::unordered_map<std::int64_t, double> times_;
  std::unordered_map<key, std::vector<std::int64_t>, key_hash> index_;  // newest id first
};

// The process-wide cache (clock: the time of day), never destroyed.
Cache& cache();

void add(stunnel::t x);
stunnel::t remove(const std::string& host, std::int64_t port, bool verified);
stunnel::t connect(const std::string& host, std::int64_t port, bool verified,
                   std::optional<bool> use_fork_exec_helper = std::nullopt, stunnel::log_fn write_to_log = {});
void flush();
void gc();

}  // namespace q4::stunnel_cache
