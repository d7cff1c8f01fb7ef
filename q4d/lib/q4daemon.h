// The daemon around the three operations of the edition service: it
// registers them with the Editions interface's server and runs start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brel-idl/lib/brel_service.h"
#include "brel-idl/lib/brel_service_server.h"
#include "brel-idl/lib/debug.h"
#include "q4d/q4/q4_interface.h"
#include "rpc/src/lib/idl.h"

namespace q4::q4daemon {

// The three service operations, in this order.
struct IMPL {
  std::function<q4_interface::edition_info(const std::string&, const std::string&,
                                           const q4_interface::string_pair_lst&)>
      apply_edition;
  std::function<std::string(const std::string&)> get_version;
  std::function<q4_interface::edition_list(const std::string&)> get_editions;
};

inline constexpr const char* kVersion = "7.0.1";
// The three lines shown by --help, joined with line feeds.
std::string description();

class Make {
 public:
  explicit Make(IMPL impl);

  // Registers the three operations with the interface's server.
  void bind();

  // The daemon's own command-line and configuration options and its
  // resources: none. Start-up configures the service framework with them.
  const std::vector<brel_service::opt> options;
  std::vector<brel_service::resource> resources;

  // The dispatch function over the bound methods (after `bind`).
  idl::Rpcfn dispatch() const;
  // Starts one thread running serve_forever on the server; returns at once.
  void start(const brel_service::server& s);
  // Sets SIGPIPE to be ignored.
  static void handle_shutdown();
  // The start-up sequence; never returns. Exits 1 when configuration fails.
  [[noreturn]] void startup(int argc, const char* const* argv);

 private:
  IMPL impl_;
  debug::Logger logger_;
  idl::GenServerExn flavour_;
  q4_interface::RPC_API<idl::GenServerExn> api_;
};

}  // namespace q4::q4daemon
