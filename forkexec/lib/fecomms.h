// Frames, descriptor passing and sockets of a conversation with the fork/exec
// helper daemon.
//
// A frame is the length of a message's compact JSON text as exactly 12
// decimal digits, then the text. Readers accept only 12 ASCII digits and at
// most `kMaxFrameLength` bytes of text, and never read past their frame.
// Sockets made here are Unix-domain stream sockets, close-on-exec, owned by
// the caller; writes use MSG_NOSIGNAL, so a vanished peer gives EPIPE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/exn.h"
#include "forkexec/lib/fe.h"
#include "forkexec/lib/frame.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::fecomms {

// The peer sent a descriptor message without data: Fecomms.Connection_closed.
class Connection_closed : public Exn {
 public:
  Connection_closed() : Exn("Fecomms.Connection_closed") {}
};

// Descriptor names are read into a buffer of this size.
inline constexpr std::size_t kNameLength = 36;

// A new unconnected socket.
unixext::Fd open_unix_domain_sock();
// Creates path's missing parent directories (mode 0755), removes whatever
// file is at path, binds a socket there and listens with a backlog of 5.
// Raises q4::Unix_error (the socket closed), also when the file at path
// cannot be removed (q4::Unix_error(err, "unlink", path); only its absence
// is no error).
unixext::Fd open_unix_domain_sock_server(const std::string& path);
// A socket connected to path. Raises q4::Unix_error (the socket closed).
unixext::Fd open_unix_domain_sock_client(const std::string& path);

// The frame of a message: "%012d" of the text's length, then the text.
std::string frame_of_ferpc(const fe::ferpc& message);
// Writes the whole frame; write errors (EPIPE included) raise q4::Unix_error.
void write_raw_rpc(int sock, const fe::ferpc& message);

// Reads one frame through `read` (read_frame_text) and decodes its text,
// which raises q4::Json_parse_error or the decoders' failures (fe.h).
fe::ferpc read_raw_rpc_from(const Read_exactly& read);
// read_raw_rpc_from over a socket; end of input raises q4::End_of_file.
fe::ferpc read_raw_rpc(int sock);
// read_raw_rpc, the whole frame read before the deadline (seconds since the
// epoch) or unixext::Timeout raised, part of the frame then consumed.
fe::ferpc read_raw_rpc_before(int sock, double deadline);

// One message whose data is the name, carrying fd as its passed descriptor.
// Raises fd_send_recv::Unix_error.
void send_named_fd(int sock, std::string_view name, int fd);
// Receives one named descriptor: (descriptor, the name as a 36-byte buffer
// padded with zero bytes). The descriptor is empty when the message carried
// none. A message without data raises Connection_closed; descriptor-passing
// failures propagate (fd_send_recv.h).
std::pair<unixext::Fd, std::string> receive_named_fd(int sock);

}  // namespace q4::fecomms
