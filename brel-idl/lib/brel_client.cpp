/*
 * Builds each setting's one shared cell, default included, on first call, so static initialisers
 * elsewhere may safely use it.
 */
#include "brel-idl/lib/brel_client.h"

namespace q4::brel_client {

Setting<bool>& use_switch() {
  static auto* cell = new Setting<bool>(true);  // outlives exit
  return *cell;
}

Setting<std::string>& switch_path() {
  static auto* cell = new Setting<std::string>("/var/run/message-switch/sock");  // outlives exit
  return *cell;
}

}  // namespace q4::brel_client
