// Feeds bytes into a descriptor in fragments of a fixed size from a thread of
// its own, as a slow peer would (testing/fragments.h), and the pipe they may go
// through.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/fragments.h"

namespace q4::testing {

using ::q4::test::kFragmentSizes;

// A close-on-exec pipe whose read end it closes; the write end is the
// caller's (feed closes it).
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() { ::close(fds[0]); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int fds[2];
};

// Waits until the peer of the Unix stream socket `fd` has read everything
// written to it (or gone away); false when it has not after 30 s.
inline bool wait_until_read_by_peer(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int unread = 1;
  while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  return unread == 0;
}

// Writes `bytes` to `fd` in pieces of `fragment` bytes and, when `close_after`,
// closes `fd` afterwards. Write errors (the peer gone) end the feed quietly.
inline std::thread feed(int fd, std::string bytes, std::size_t fragment, bool close_after = true) {
  return ::q4::test::feed_in_fragments(
      std::move(bytes), fragment, [fd](std::string_view piece) { unixext::really_write_string(fd, piece); },
      [fd, close_after] {
        if (close_after) ::close(fd);
      });
}

}  // namespace q4::testing
