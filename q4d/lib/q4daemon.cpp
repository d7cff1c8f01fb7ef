/*
 * Puts the service operations behind an RPC dispatcher and serves them from a detached thread
 * while the calling thread sleeps in a loop. `startup` depends on its order: configuration can end
 * the process, `bind` has to precede `dispatch`, and SIGPIPE is ignored before the server thread
 * runs. systemd is told of readiness once that thread has been started.
 */
#include "q4d/lib/q4daemon.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "brel-idl/lib/brel_service.h"

namespace q4::q4daemon {

std::string description() {
  return "This is the sarn toolstack q4 daemon.\n"
         "\n"
         "This daemon manages switching between editions, and tells sarn whether features are enabled or disabled";
}

Make::Make(IMPL impl) : impl_(std::move(impl)), logger_(debug::Make("q4daemon")), api_(flavour_) {}

void Make::bind() {
  api_.apply_edition(impl_.apply_edition);
  api_.get_version(impl_.get_version);
  api_.get_editions(impl_.get_editions);
}

idl::Rpcfn Make::dispatch() const { return idl::server(*api_.implementation); }

void Make::start(const brel_service::server& s) {
  // The lambda copies the server because the detached thread outlives this call. An exception
  // escaping a thread function would terminate the process, so it is logged here instead.
  std::thread([s] {
    try {
      brel_service::serve_forever(s);
    } catch (...) {
      debug::Make("q4daemon").error("Server thread ended: %s", current_exn_text().c_str());
    }
  }).detach();
}

// An ignored SIGPIPE turns a write to a closed connection into an EPIPE error instead of the end
// of the process.
void Make::handle_shutdown() { ::signal(SIGPIPE, SIG_IGN); }

void Make::startup(int argc, const char* const* argv) {
  const std::string program = argc > 0 ? argv[0] : "q4d";
  auto configured = brel_service::configure2(argc, argv, program, kVersion, description(), options, resources);
  if (!configured) {
    std::cerr << configured.error() << "\n";
    std::exit(1);
  }
  bind();
  const idl::Rpcfn fn = dispatch();
  const brel_service::server server =
      brel_service::make(q4_interface::socket_path(), q4_interface::queue(), std::nullopt, fn);
  debug::set_facility(syslog::facility::local5);
  debug::disable("http");
  handle_shutdown();
  debug::with_thread_associated("main", [&] { start(server); });
  (void)::sd_notify(0, "READY=1");
  while (true) {
    try {
      std::this_thread::sleep_for(std::chrono::seconds(60));
    } catch (...) {
      logger_.debug("Thread.delay caught: %s", current_exn_text().c_str());
    }
  }
}

}  // namespace q4::q4daemon
