// The daemon's main program: initialises the modules in order, builds the
// edition service over the edition table and runs the daemon's start-up.
//
// Test settings, read from the environment before anything else (the
// defaults are the daemon's own paths): Q4D_TEST_DBV_FILE (the version
// file), Q4D_TEST_FLAG_DIRECTORY (the flag directory),
// Q4D_TEST_SOCKET_PATH (the Unix-domain socket) and Q4D_TEST_SYSLOG_PATH (the
// system logger's socket).
#include <cstdlib>
#include <exception>
#include <iostream>

#include "backtrace/lib/backtrace.h"
#include "brel-idl/lib/debug.h"
#include "brel-idl/lib/brel_service_server.h"
#include "brel-idl/lib/syslog.h"
#include "inventory/lib/inventory.h"
#include "message-switch/unix/protocol_unix.h"
#include "q4d/lib/experimental_features.h"
#include "q4d/lib/q4daemon.h"
#include "q4d/lib/q4globs.h"
#include "q4d/lib/realq4.h"
#include "q4d/murane/edition_murane.h"
#include "q4d/q4/q4_interface.h"
#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"

namespace {

const char* setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void init_modules() {
  q4::brel_service::give_back_freed_memory();
  q4::backtrace_hook::set_recorder([](const std::exception_ptr& e) noexcept { q4::backtrace::is_important(e); });
  // The queue transport: the message switch's queue server.
  q4::brel_service::set_queue_listener([](const std::string& switch_path, const std::string& queue,
                                          const std::function<std::string(const std::string&)>& process) {
    (void)q4::message_switch_unix::protocol_unix::server::listen(process, switch_path, queue);
  });
  q4::q4_interface::init();
  q4::q4globs::init(setting("Q4D_TEST_DBV_FILE", q4::q4globs::kDbvPath));
  q4::inventory::inventory_filename().set(q4::q4globs::kInventoryFilename);
  q4::experimental_features::set_flag_directory(setting("Q4D_TEST_FLAG_DIRECTORY", q4::q4globs::kFlagDirectory));
  if (const char* p = std::getenv("Q4D_TEST_SOCKET_PATH"); p && *p) q4::q4_interface::set_socket_path(p);
  if (const char* p = std::getenv("Q4D_TEST_SYSLOG_PATH"); p && *p) q4::syslog::set_log_path(p);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    init_modules();
    const q4::debug::Logger logger = q4::debug::Make("q4d");
    const q4::realq4::Make<q4::edition_murane::t> service(q4::edition_murane::record());
    q4::q4daemon::Make daemon({
        [&service](const std::string& dbg, const std::string& name, const q4::q4_interface::string_pair_lst& params) {
          return service.apply_edition(dbg, name, params);
        },
        [&service](const std::string& dbg) { return service.get_version(dbg); },
        [&service](const std::string& dbg) { return service.get_editions(dbg); },
    });
    logger.info("Starting up...");
    daemon.startup(argc, argv);
  } catch (...) {
    std::cerr << "q4d: " << q4::current_exn_text() << "\n";
    return 2;
  }
}
