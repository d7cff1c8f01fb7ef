#include "forkexec/lib/fecomms.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/temp_dir.h"

namespace q4::fecomms {
namespace {

using unixext::Fd;

std::pair<Fd, Fd> socket_pair() {
  int s[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  return {Fd(s[0]), Fd(s[1])};
}

TEST(FecommsFrame, ExecIsEighteenBytes) { EXPECT_EQ(frame_of_ferpc(fe::Exec{}), "000000000006\"Exec\""); }

// Frames written in pieces of every size are read back one by one, each read
// stopping at its frame's end.
TEST(FecommsFrame, ReadsFramesAtEveryFragmentSize) {
  const std::vector<fe::ferpc> messages = {fe::Exec{}, fe::Execed{123}, fe::Finished{fe::Wexited{0}},
                                           fe::Setup_response{{std::string(300, 'p')}}};
  std::string stream;
  for (const auto& m : messages) stream += frame_of_ferpc(m);
  stream += "tail";
  for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
    auto [a, b] = socket_pair();
    std::thread writer([&, fd = a.get()] {
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        unixext::really_write_string(fd, std::string_view(stream).substr(at, piece));
      }
    });
    for (const auto& m : messages) EXPECT_EQ(read_raw_rpc(b.get()), m) << "piece " << piece;
    writer.join();
    EXPECT_EQ(unixext::really_read_string(b.get(), 4), "tail");
  }
}

TEST(FecommsFrame, WriteThenReadOverASocket) {
  auto [a, b] = socket_pair();
  fe::setup_cmd c;
  c.cmdargs = {"/bin/true"};
  write_raw_rpc(a.get(), fe::Setup{c});
  EXPECT_EQ(read_raw_rpc(b.get()), fe::ferpc(fe::Setup{c}));
}

TEST(FecommsFrame, BadFramesFail) {
  struct Case {
    std::string bytes;
    std::string text;  // exception text
  };
  const std::string bad = "Failure(\"Fecomms.read_raw_rpc: bad frame length \\\"";
  const std::vector<Case> cases = {
      {"00000000000x\"Exec\"", bad + "00000000000x\\\"\")"},
      {"+00000000006\"Exec\"", bad + "+00000000006\\\"\")"},
      {" 00000000006\"Exec\"", bad + " 00000000006\\\"\")"},
      {"0x0000000006\"Exec\"", bad + "0x0000000006\\\"\")"},
      {"016777216001", bad + "016777216001\\\"\")"},  // over the 16 MiB cap, refused before any read
      {"000000000000", "Json.Parse_error(\"Blank input data\")"},
      {"000000000006\"Exe", "End_of_file"},
      {"0000000", "End_of_file"},
      {"000000000002{}", "Failure(\"Unhandled pattern when unmarshalling variant type: found '{}'\")"},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    const Read_exactly read = [&](char* buf, std::size_t n) {
      if (c.bytes.size() - at < n) throw End_of_file();
      c.bytes.copy(buf, n, at);
      at += n;
    };
    try {
      read_raw_rpc_from(read);
      ADD_FAILURE() << "decoded: " << c.bytes;
    } catch (const Exn& e) {
      EXPECT_EQ(exn_text(e), c.text) << c.bytes;
    }
  }
}

// The text's buffer grows with what arrives: a peer that announces the
// longest text and sends a little is never given room for the rest, and a
// long text read in pieces comes back whole.
TEST(FecommsFrame, TextIsReadInPiecesAsItArrives) {
  struct Case {
    std::size_t announced, sent;
  };
  for (const Case c : {Case{kMaxFrameLength, 100}, Case{kMaxFrameLength, 3 * kReadChunk + 1}, Case{200001, 200001}}) {
    char header[16];
    std::snprintf(header, sizeof header, "%012zu", c.announced);
    std::string bytes = header;
    for (std::size_t i = 0; i < c.sent; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    std::size_t at = 0, largest = 0;
    const Read_exactly read = [&](char* buf, std::size_t n) {
      largest = std::max(largest, n);
      if (bytes.size() - at < n) throw End_of_file();
      bytes.copy(buf, n, at);
      at += n;
    };
    if (c.sent < c.announced) {
      EXPECT_THROW(read_frame_text(read), End_of_file) << c.sent;
    } else {
      EXPECT_EQ(read_frame_text(read), bytes.substr(kLengthDigits));
      EXPECT_EQ(at, bytes.size());
    }
    EXPECT_LE(largest, kReadChunk) << c.announced << " announced, " << c.sent << " sent";
  }
}

TEST(FecommsNamedFd, NamesArePaddedAndDescriptorsArrive) {
  auto [a, b] = socket_pair();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  send_named_fd(a.get(), "abc", w.get());
  auto [fd, name] = receive_named_fd(b.get());
  EXPECT_EQ(name, std::string("abc") + std::string(33, '\0'));
  ASSERT_TRUE(fd);
  unixext::really_write_string(fd.get(), "x");
  EXPECT_EQ(unixext::really_read_string(r.get(), 1), "x");

  // Data without a descriptor: an empty descriptor; a closed peer: Connection_closed.
  unixext::really_write_string(a.get(), "plain");
  auto [none, plain] = receive_named_fd(b.get());
  EXPECT_FALSE(none);
  EXPECT_EQ(plain.substr(0, 5), "plain");
  a.reset();
  EXPECT_THROW(receive_named_fd(b.get()), Connection_closed);
}

class FecommsSockets : public test::TempDir {};

TEST_F(FecommsSockets, ServerMakesParentsAndReplacesStaleFiles) {
  const std::string path = this->path("a/b/sock");
  {
    Fd first = open_unix_domain_sock_server(path);
  }
  // The socket file of the first server is still there; a new server replaces it.
  Fd server = open_unix_domain_sock_server(path);
  Fd client = open_unix_domain_sock_client(path);
  write_raw_rpc(client.get(), fe::Dontwaitpid{});
  Fd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(read_raw_rpc(accepted.get()), fe::ferpc(fe::Dontwaitpid{}));
  EXPECT_THROW(open_unix_domain_sock_client(this->path("missing")), Unix_error);
}

// Only absence is excused when the old file is removed: a path that cannot be
// removed fails there, naming the removal, not at the bind that follows.
TEST_F(FecommsSockets, ServerReportsAFileItCannotRemove) {
  const std::string path = this->path("dir");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  try {
    open_unix_domain_sock_server(path);
    ADD_FAILURE() << "a server was made over a directory";
  } catch (const Unix_error& e) {
    EXPECT_EQ(exn_text(e), exn_text(Unix_error(EISDIR, "unlink", path)));
  }
}

}  // namespace
}  // namespace q4::fecomms
