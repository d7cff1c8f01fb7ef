// Input handed to a reader in fragments of a fixed size, as a slow peer sends
// it: the table of sizes the tests run through, the cutting, and a thread that
// writes the pieces through a writer the test supplies (a descriptor, a socket).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace q4::test {

// Single bytes, small pieces that split every token, and the whole input at
// once.
inline constexpr std::size_t kFragmentSizes[] = {1, 2, 3, 7, 1 << 20};

// `bytes` handed out in successive pieces of `fragment` bytes (the last one
// shorter).
class Fragments {
 public:
  Fragments(std::string bytes, std::size_t fragment) : bytes_(std::move(bytes)), fragment_(fragment) {}

  bool done() const { return at_ == bytes_.size(); }

  // The next piece, cut shorter to `limit` bytes when that is less; empty once
  // done. It points into this object.
  std::string_view next(std::size_t limit = std::string_view::npos) {
    std::size_t k = std::min({fragment_, limit, bytes_.size() - at_});
    std::string_view piece = std::string_view(bytes_).substr(at_, k);
    at_ += k;
    return piece;
  }

 private:
  std::string bytes_;
  std::size_t fragment_;
  std::size_t at_ = 0;
};

// Starts a thread that passes the pieces of `bytes` to `write(std::string_view)`
// one by one, yielding after each piece under 8 bytes so that the reader sees
// them apart, and then calls `finish()`. An exception from `write` (the reader
// gone) ends the writing quietly; `finish` runs either way and must not throw.
// SIGPIPE is blocked in the thread, so that a pipe whose reader is gone fails
// the write with EPIPE instead of ending the process.
template <class Write, class Finish>
std::thread feed_in_fragments(std::string bytes, std::size_t fragment, Write write, Finish finish) {
  return std::thread([pieces = Fragments(std::move(bytes), fragment), fragment, write = std::move(write),
                      finish = std::move(finish)]() mutable {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    try {
      while (!pieces.done()) {
        write(pieces.next());
        if (fragment < 8) std::this_thread::yield();
      }
    } catch (...) {
    }
    finish();
  });
}

}  // namespace q4::test
