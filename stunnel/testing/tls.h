// TLS fixtures for tests and benchmarks: key material made with the openssl
// program, and a TLS echo server made of a plain echo server with a `stunnel`
// in server mode in front of it for each connection.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stdext/lib/sarn-stdext-unix/fd.h"

namespace q4::stunnel_testing {

// Runs argv (no path search, no shell) with its output and errors on
// /dev/null; raises q4::Failure unless it exits with code 0.
void run(const std::vector<std::string>& argv);

// Made under dir, which must exist and is the caller's to remove.
struct Material {
  explicit Material(const std::string& dir);
  std::string key, cert;  // self-signed RSA certificate for CN and DNS name "localhost"
  std::string certs;      // CA directory holding cert, hashed by `openssl rehash`
  std::string crls;       // a CRL signed by cert's key, hashed
  std::string other_certs;  // CA directory of an unrelated self-signed certificate
};

// A port of 127.0.0.1 on which nothing listens (bound, read back, released).
int closed_port();

// Listens on 127.0.0.1 (port 0, read back). Each connection gets its own
// `stunnel` (the program given) in server mode on that connection, which
// forwards the decrypted stream to an echo server, or with forward_port to
// the plain server listening on 127.0.0.1:forward_port (no echo server is
// started then). The destructor stops accepting, kills the stunnel children
// still running and waits for all.
class Tls_echo_server {
 public:
  Tls_echo_server(const Material& m, std::string stunnel_program, int forward_port = 0);
  ~Tls_echo_server();
  Tls_echo_server(const Tls_echo_server&) = delete;
  Tls_echo_server& operator=(const Tls_echo_server&) = delete;

  int port() const noexcept { return port_; }
  // The stunnel children started and not yet collected.
  std::vector<pid_t> children();

 private:
  void accept_tls();
  void accept_plain();
  void reap(bool wait);

  std::string config_;  // all but the connect line
  std::string program_;
  unixext::Fd tls_listener_, plain_listener_, devnull_;
  int port_ = 0, plain_port_ = 0;
  std::mutex lock_;
  std::vector<pid_t> children_;
  std::vector<std::thread> echoes_;
  std::thread tls_thread_, plain_thread_;
};

}  // namespace q4::stunnel_testing
