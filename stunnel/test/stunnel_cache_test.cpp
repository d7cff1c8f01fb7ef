#include "stunnel/stunnel_cache.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "brel-idl/lib/debug.h"
#include "forkexec/lib/fecomms.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::stunnel_cache {
namespace {

using unixext::Fd;

// Log lines written while a test runs.
std::mutex lines_lock;
std::vector<std::string> lines;
void capture(debug::facility, debug::level, std::string_view line) {
  std::lock_guard<std::mutex> g(lines_lock);
  lines.emplace_back(line);
}

// Tunnels without children, each with its peer end kept by the test: the
// peer sees end of file once the tunnel is disconnected.
class StunnelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    stunnel::init();
    {
      std::lock_guard<std::mutex> g(lines_lock);
      lines.clear();
    }
    debug::set_line_writer(capture);
  }
  void TearDown() override {
    debug::set_line_writer(nullptr);
    stunnel::set_legacy_protocol_and_ciphersuites_allowed(false);
  }

  // A tunnel to host:port; its peer end is peers[i] for the i-th made.
  stunnel::t make(const std::string& host, std::int64_t port, bool verified, std::optional<std::int64_t> id = {}) {
    int s[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    peers.emplace_back(s[1]);
    stunnel::t x;
    x.fd.reset(s[0]);
    x.host = host;
    x.port = port;
    x.verified = verified;
    x.connected_time = now;
    x.unique_id = id;
    x.legacy = stunnel::is_legacy_protocol_and_ciphersuites_allowed();
    return x;
  }
  // Whether the i-th tunnel has been disconnected.
  bool closed(std::size_t i) {
    pollfd p{peers.at(i).get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(lines_lock);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    });
  }
  // The descriptor number of a tunnel handed out, to tell tunnels apart.
  static int fd_of(const stunnel::t& x) { return x.fd.get(); }

  double now = 1e9;
  Cache cache{[this] { return now; }};
  std::vector<Fd> peers;
};

TEST_F(StunnelCache, EarliestAddedIsTakenFirstPerEndpoint) {
  stunnel::t a = make("h", 443, false), b = make("h", 443, false), v = make("h", 443, true);
  const int fa = fd_of(a), fb = fd_of(b), fv = fd_of(v);
  cache.add(std::move(a));
  now += 1;
  cache.add(std::move(b));
  cache.add(std::move(v));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(fd_of(cache.remove("h", 443, false)), fa);
  EXPECT_EQ(fd_of(cache.remove("h", 443, false)), fb);
  EXPECT_THROW(cache.remove("h", 443, false), Not_found);
  EXPECT_THROW(cache.remove("h", 444, true), Not_found);
  EXPECT_EQ(fd_of(cache.remove("h", 443, true)), fv);
  EXPECT_EQ(cache.size(), 0u);
  // Equal times: the list order, newest first.
  stunnel::t c = make("h", 1, false), d = make("h", 1, false);
  const int fd_d = fd_of(d);
  cache.add(std::move(c));
  cache.add(std::move(d));
  EXPECT_EQ(fd_of(cache.remove("h", 1, false)), fd_d);
}

TEST_F(StunnelCache, LimitsOfCountIdlenessAndAge) {
  for (std::size_t i = 0; i < max_stunnel; ++i) cache.add(make("h", 1, false));
  EXPECT_EQ(cache.size(), max_stunnel);
  cache.add(make("h", 1, false));  // the 71st: the first added goes
  EXPECT_EQ(cache.size(), max_stunnel);
  EXPECT_TRUE(closed(0));
  EXPECT_FALSE(closed(1));
  EXPECT_FALSE(closed(max_stunnel));
  cache.flush();
  EXPECT_TRUE(logged("Flushing cache of all 70 stunnels."));
  EXPECT_TRUE(logged("Flushed!"));
  for (std::size_t i = 0; i <= max_stunnel; ++i) EXPECT_TRUE(closed(i)) << i;

  peers.clear();
  cache.add(make("idle", 1, false));  // peers[0]
  now += max_idle;
  cache.gc();
  EXPECT_FALSE(closed(0));  // exactly 300 s idle: kept
  now += 1;
  EXPECT_THROW(cache.remove("idle", 1, false), Not_found);
  EXPECT_TRUE(closed(0));

  stunnel::t old = make("old", 1, false);  // peers[1], made over three hours ago
  old.connected_time = now - max_age - 1;
  cache.add(std::move(old));
  EXPECT_TRUE(closed(1));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StunnelCache, LegacyTunnelsExpireWhenLegacyModeEnds) {
  stunnel::set_legacy_protocol_and_ciphersuites_allowed(true);
  cache.add(make("h", 1, false, 17));
  EXPECT_EQ(cache.size(), 1u);
  stunnel::set_legacy_protocol_and_ciphersuites_allowed(false);
  cache.gc();
  EXPECT_TRUE(closed(0));
  EXPECT_TRUE(logged("Expiring stunnel id 17 because it is legacy-mode."));
  EXPECT_TRUE(logged("Disconnecting Nopid"));

  stunnel::set_legacy_protocol_and_ciphersuites_allowed(true);
  stunnel::t x = make("h", 1, false);
  stunnel::set_legacy_protocol_and_ciphersuites_allowed(false);
  cache.add(std::move(x));
  EXPECT_TRUE(closed(1));
  EXPECT_TRUE(logged("Legacy-protocol stunnel (id=unknown) not allowed in cache: disconnecting."));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StunnelCache, FlushOfAnEmptyCache) {
  cache.flush();
  EXPECT_TRUE(logged("Flushing cache of all 0 stunnels."));
  EXPECT_TRUE(logged("Flushed!"));
}

// A tunnel whose disconnect fails (its helper conversation answers garbage)
// expires together with a sound one: both leave the cache, the sound one is
// disconnected, and the failure reaches the caller.
TEST_F(StunnelCache, FailedDisconnectLeavesNoDeadTunnel) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  Fd daemon_end(s[1]);
  unixext::really_write_string(daemon_end.get(), "000000000002{}");
  stunnel::t bad = make("h", 1, false);  // peers[0]
  bad.pid = stunnel::FEFork{forkhelpers::pidty{Fd(s[0]), 1}};
  cache.add(std::move(bad));
  cache.add(make("h", 2, false));  // peers[1]
  now += max_idle + 1;
  EXPECT_THROW(cache.gc(), Failure);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(closed(0));
  EXPECT_TRUE(closed(1));
  EXPECT_THROW(cache.remove("h", 1, false), Not_found);
  EXPECT_NO_THROW(cache.gc());
  EXPECT_EQ(id_of_stunnel(make("x", 1, false, 5)), "5");
}

// A helper-started tunnel whose daemon has gone (its conversation at end of
// file, or reset when the daemon left a message unread) counts as collected
// when it expires: the collection, and so the unrelated remove that runs it,
// goes on.
TEST_F(StunnelCache, ExpiredTunnelWhoseHelperDaemonIsGone) {
  for (const bool unread : {false, true}) {
    peers.clear();
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    Fd daemon_end(s[1]);
    if (unread) unixext::really_write_string(s[0], "x");
    daemon_end.reset();
    stunnel::t orphan = make("h", 1, false);  // peers[0]
    orphan.pid = stunnel::FEFork{forkhelpers::pidty{Fd(s[0]), 1}};
    cache.add(std::move(orphan));
    now += max_idle + 1;
    EXPECT_THROW(cache.remove("other", 1, false), Not_found) << unread;
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(closed(0));
    EXPECT_TRUE(logged(std::string("conversation for FEFork 1 ended (") + (unread ? "ECONNRESET" : "end of file") +
                       "): its child cannot be waited for here"));
  }
}

}  // namespace
}  // namespace q4::stunnel_cache
