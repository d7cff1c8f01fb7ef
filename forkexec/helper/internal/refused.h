// The connections the stand-in daemon refuses for want of a thread to serve
// them, held by its accepting thread until closing them cannot cut off what
// their clients are writing.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::forker_stand_in {

// Most refused connections held open at once.
inline constexpr std::size_t kMaxRefused = 64;

// Each connection is answered with the refusal (Cancel) when it is added, and
// held open while its client's first frame arrives, which is read and dropped:
// closed before that frame is whole, the connection would fail the client's
// write of it (a frame over a socket buffer goes in several writes) before the
// client reads the answer. A connection is closed once that frame is whole,
// or at once when it cannot be one (a header that is not 12 digits announcing
// at most fecomms::kMaxFrameLength bytes), when the client hangs up, or
// `linger` seconds after it was added. At most kMaxRefused are held; while
// that many are, wait_for takes no further connection. Used by one thread.
class Refused {
 public:
  explicit Refused(double linger);

  // Answers conn with the refusal and holds it; wait_for has made room.
  void add(unixext::Fd conn);

  // Waits until `listener` is readable and another connection can be held,
  // serving the held connections meanwhile. A failed poll returns at once.
  void wait_for(int listener);

 private:
  struct Held {
    unixext::Fd conn;
    double until;
    std::string header;         // the first frame's header as far as it has come
    std::size_t text_left = 0;  // bytes of its text still to come, once the header is whole
  };

  // Reads what has arrived of h's first frame; false once the frame is whole
  // or cannot be one, or the client has hung up.
  bool take_more(Held& h);

  const double linger_;
  std::vector<char> scratch_;
  std::deque<Held> held_;
};

}  // namespace q4::forker_stand_in
