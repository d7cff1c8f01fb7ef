// The frame reader of the fork/exec helper protocol on arbitrary bytes:
// frames are read one after another until the input ends or a frame is
// refused; each text is parsed as JSON, and must come back unchanged, and
// exactly consumed, through its own frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/exn.h"
#include "forkexec/lib/frame.h"
#include "rpc/src/lib/jsonrpc.h"

namespace {

q4::fecomms::Read_exactly reader(std::string_view in, std::size_t& at) {
  return [in, &at](char* buf, std::size_t n) {
    if (in.size() - at < n) throw q4::End_of_file();
    std::memcpy(buf, in.data() + at, n);
    at += n;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  const auto read = reader(in, at);
  for (;;) {
    std::string text;
    try {
      text = q4::fecomms::read_frame_text(read);
    } catch (const q4::Exn&) {
      return 0;
    }
    try {
      (void)q4::jsonrpc::of_string(text);
    } catch (const q4::Exn&) {
    }
    const std::string frame = q4::fecomms::frame_of_text(text);
    std::size_t again_at = 0;
    if (q4::fecomms::read_frame_text(reader(frame, again_at)) != text || again_at != frame.size()) std::abort();
  }
}
