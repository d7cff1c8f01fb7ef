// A connected socket pair whose far end is driven by a thread of its own,
// writing in fragments of a fixed size as a slow peer would (testing/fragments.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/fragments.h"

namespace q4::http_svr::test {

using ::q4::test::kFragmentSizes;

class Peer {
 public:
  enum Kind { socket, pipe };

  // A socket pair, or a pipe read at our end (`fd`) and written at the far end.
  explicit Peer(Kind kind = socket) : kind_(kind) {
    int sv[2];
    if (kind == pipe)
      EXPECT_EQ(::pipe2(sv, O_CLOEXEC), 0);
    else
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near_.reset(sv[0]);
    far_.reset(sv[1]);
  }
  // Closes our end first, so that a peer still writing to a reader that gave
  // up sees EPIPE and ends.
  ~Peer() {
    near_.reset();
    join();
  }

  // Our end, read and written by the code under test.
  int fd() const { return near_.get(); }
  // The peer's end, for a test that plays the peer itself.
  int far() const { return far_.get(); }

  // Writes `bytes` from a thread in pieces of `fragment` bytes; then, when
  // `close_after`, shuts down the peer's sending side (end of file for us).
  // Writing stops quietly once our end is closed.
  void send(std::string bytes, std::size_t fragment = 1 << 20, bool close_after = true) {
    join();
    writer_ = ::q4::test::feed_in_fragments(
        std::move(bytes), fragment,
        [this](std::string_view piece) { unixext::really_write_string(far_.get(), piece); },
        [this, close_after] {
          if (close_after && kind_ == pipe) far_.reset();
          if (close_after && kind_ == socket) ::shutdown(far_.get(), SHUT_WR);
        });
  }

  void join() {
    if (writer_.joinable()) writer_.join();
  }

  // Everything left on our end up to end of file.
  std::string rest() {
    join();
    return unixext::try_read_string(std::nullopt, near_.get());
  }

  // What the code under test wrote to us, up to the shutdown of our end.
  std::string written() {
    ::shutdown(near_.get(), SHUT_WR);
    return unixext::try_read_string(std::nullopt, far_.get());
  }

 private:
  Kind kind_;
  unixext::Fd near_, far_;
  std::thread writer_;
};

}  // namespace q4::http_svr::test
