/*
 * Makes throwaway key material by running openssl, and runs a TLS echo server on loopback. One
 * thread accepts TLS connections and starts the given program on them, feeding it its
 * configuration through a pipe. That program connects onward to a plain port, served here by a
 * second accepting thread with one echo thread per connection unless the caller named a port. The
 * lock guards the child and echo lists that these threads and the destructor share, while the
 * configuration text is finished before the TLS thread starts and is then only read.
 */
#include "stunnel/testing/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/exn.h"
#include "base/syscall.h"
#include "forkexec/lib/spawn.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::stunnel_testing {
namespace {

using unixext::Fd;

Fd tcp_listener(int* port) {
  // The port is left at zero in the address, so the kernel picks a free one at bind; getsockname
  // then overwrites the same struct with the number chosen.
  Fd s(check_syscall("socket", "", [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  check_syscall("bind", "", [&] { return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a); });
  check_syscall("listen", "", [&] { return ::listen(s.get(), 64); });
  check_syscall("getsockname", "", [&] { return ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len); });
  *port = ntohs(a.sin_port);
  return s;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

// argv needs at least two elements, since the failure message reads the second as well. Death by a
// signal counts as failure, like a nonzero exit code.
void run(const std::vector<std::string>& argv) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  spawn::Plan plan;
  plan.program = argv.at(0);
  plan.argv = argv;
  plan.fd_operations = {spawn::Dup2{devnull.get(), 0}, spawn::Dup2{devnull.get(), 1}, spawn::Dup2{devnull.get(), 2}};
  plan.failure_exit_code = 127;
  const pid_t pid = spawn::start(plan);
  int status = 0;
  retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failwith("command failed: " + argv.at(0) + " " + argv.at(1));
}

Material::Material(const std::string& dir)
    : key(dir + "/key.pem"),
      cert(dir + "/cert.pem"),
      certs(dir + "/certs"),
      crls(dir + "/crls"),
      other_certs(dir + "/other-certs") {
  const std::string openssl = "/usr/bin/openssl";
  for (const auto& d : {certs, crls, other_certs}) {
    check_syscall("mkdir", d, [&] { return ::mkdir(d.c_str(), 0700); });
  }
  run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
  run({"/bin/cp", cert, certs + "/ca.pem"});
  run({openssl, "rehash", certs});
  // A CRL of the same authority: verification with a CRL directory needs one.
  write_file(dir + "/ca.cnf",
             "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir + "/index.txt\ncrlnumber = " + dir +
                 "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 2\n");
  // An empty database lists no revoked certificates, so the CRL is valid but revokes nothing.
  write_file(dir + "/index.txt", "");
  write_file(dir + "/crlnumber", "01\n");
  run({openssl, "ca", "-gencrl", "-keyfile", key, "-cert", cert, "-out", crls + "/crl.pem", "-config", dir + "/ca.cnf"});
  run({openssl, "rehash", crls});
  run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/other-key.pem", "-out", other_certs + "/other.pem", "-days", "2", "-subj", "/CN=other"});
  run({openssl, "rehash", other_certs});
}

int closed_port() {
  int port = 0;
  (void)tcp_listener(&port);
  return port;
}

Tls_echo_server::Tls_echo_server(const Material& m, std::string stunnel_program, int forward_port)
    : config_("foreground=yes\ncert=" + m.cert + "\nkey=" + m.key + "\n"), program_(std::move(stunnel_program)) {
  devnull_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (forward_port > 0) {
    plain_port_ = forward_port;
  } else {
    plain_listener_ = tcp_listener(&plain_port_);
    plain_thread_ = std::thread([this] { accept_plain(); });
  }
  tls_listener_ = tcp_listener(&port_);
  config_ += "connect=127.0.0.1:" + std::to_string(plain_port_) + "\n";
  // Started last: the thread reads the configuration without the lock, so the connect line must
  // already be in it.
  tls_thread_ = std::thread([this] { accept_tls(); });
}

Tls_echo_server::~Tls_echo_server() {
  ::shutdown(tls_listener_.get(), SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends the loop. Once joined, the thread can
  // add no child that the kill below would miss.
  tls_thread_.join();
  reap(false);
  {
    std::lock_guard<std::mutex> g(lock_);
    // A listed pid has not been collected yet, so the kernel cannot have given it to another
    // process.
    for (pid_t p : children_) ::kill(p, SIGKILL);
  }
  reap(true);
  if (plain_thread_.joinable()) {
    ::shutdown(plain_listener_.get(), SHUT_RDWR);
    plain_thread_.join();
  }
  // Their peers, the stunnel children, are gone: every echo has ended or ends now.
  for (auto& t : echoes_) t.join();
}

std::vector<pid_t> Tls_echo_server::children() {
  std::lock_guard<std::mutex> g(lock_);
  return children_;
}

// Without wait, waitpid gives 0 for a running child, which stays listed. With children 10 and 11
// where only 10 has ended, the calls give 10 and 0, leaving 11. An error such as ECHILD also drops
// the entry.
void Tls_echo_server::reap(bool wait) {
  std::lock_guard<std::mutex> g(lock_);
  std::erase_if(children_, [wait](pid_t p) {
    int status;
    return retry_eintr([&] { return ::waitpid(p, &status, wait ? 0 : WNOHANG); }) != 0;
  });
}

void Tls_echo_server::accept_tls() {
  for (;;) {
    Fd c(::accept4(tls_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    reap(false);
    try {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) continue;
      Fd r(p[0]), w(p[1]);
      spawn::Plan plan;
      plan.program = program_;
      plan.argv = {program_, "-fd", std::to_string(r.get())};
      plan.fd_operations = {spawn::Dup2{c.get(), 0}, spawn::Dup2{c.get(), 1}, spawn::Dup2{devnull_.get(), 2}};
      // The pipe's read end keeps its number in the child, because the -fd argument names it.
      plan.keep = std::vector<int>{0, 1, 2, r.get()};
      plan.reset_signals = true;
      const pid_t pid = spawn::start(plan);
      {
        std::lock_guard<std::mutex> g(lock_);
        children_.push_back(pid);
      }
      // Only the child should hold the read end now. The write end closes when this iteration
      // finishes, which marks the end of the configuration.
      r.reset();
      unixext::write_all(w.get(), config_);
    } catch (...) {
    }
  }
}

void Tls_echo_server::accept_plain() {
  for (;;) {
    const int c = ::accept4(plain_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> g(lock_);
    echoes_.emplace_back([c] {
      const Fd conn(c);
      char buf[16384];
      for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(c, buf, sizeof buf); });
        if (n <= 0) return;
        // An exception leaving a thread function would terminate the process, so a peer that has
        // gone just ends this echo.
        try {
          unixext::really_write(c, std::string_view(buf, static_cast<std::size_t>(n)), 0, static_cast<std::size_t>(n));
        } catch (...) {
          return;
        }
      }
    });
  }
}

}  // namespace q4::stunnel_testing
