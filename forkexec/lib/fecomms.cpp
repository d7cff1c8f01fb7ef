/*
 * Carries the messages over Unix-domain sockets. On the way out a message becomes a value, then
 * JSON text, then a frame; reading runs the same steps backwards, with the source of bytes passed
 * in as a function, so that the blocking and the time-limited reader share one decoder.
 * Descriptors travel separately, along with a name.
 */
#include "forkexec/lib/fecomms.h"

#include <sys/socket.h>

#include "base/syscall.h"
#include "fd-send-recv/lib/fd_send_recv.h"
#include "rpc/src/lib/jsonrpc.h"
#include "stdext/lib/sarn-stdext-unix/filenameext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::fecomms {

unixext::Fd open_unix_domain_sock() {
  return unixext::Fd(check_syscall("socket", "", [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
}

unixext::Fd open_unix_domain_sock_server(const std::string& path) {
  // The socket file can only be created in a directory that exists.
  unixext::mkdir_rec(filenameext::dirname(path), 0755);
  return unixext::unix_listen(path, 5, unixext::Existing::replace);
}

unixext::Fd open_unix_domain_sock_client(const std::string& path) { return unixext::unix_connect(path); }

std::string frame_of_ferpc(const fe::ferpc& message) { return frame_of_text(jsonrpc::to_string(fe::rpc_of_ferpc(message))); }

void write_raw_rpc(int sock, const fe::ferpc& message) { unixext::really_write_string(sock, frame_of_ferpc(message)); }

fe::ferpc read_raw_rpc_from(const Read_exactly& read) { return fe::ferpc_of_rpc(jsonrpc::of_string(read_frame_text(read))); }

fe::ferpc read_raw_rpc(int sock) {
  return read_raw_rpc_from([sock](char* buf, std::size_t n) { unixext::really_read(sock, {buf, n}, 0, n); });
}

// The deadline is a point in time, not a duration: the reads that make up one frame share it, so a
// slow sender gains no extra time by sending in pieces.
fe::ferpc read_raw_rpc_before(int sock, double deadline) {
  return read_raw_rpc_from([sock, deadline](char* buf, std::size_t n) {
    const std::string got = unixext::time_limited_read(sock, n, deadline);
    got.copy(buf, n);
  });
}

void send_named_fd(int sock, std::string_view name, int fd) {
  fd_send_recv::send_fd(sock, name, 0, name.size(), {}, fd);
}

std::pair<unixext::Fd, std::string> receive_named_fd(int sock) {
  std::string name(kNameLength, '\0');
  const auto got = fd_send_recv::recv_fd(sock, name, 0, kNameLength, {});
  // Owned before the count is checked, so that the throw below cannot leak a descriptor.
  unixext::Fd fd(got.fd);
  if (got.count == 0) throw Connection_closed();
  return {std::move(fd), std::move(name)};
}

}  // namespace q4::fecomms
