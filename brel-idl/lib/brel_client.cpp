#include "brel-idl/lib/brel_client.h"

namespace q4::brel_client {

Setting<bool>& use_switch() {
  static Setting<bool> cell(true);
  return cell;
}

Setting<std::string>& switch_path() {
  static Setting<std::string> cell("/var/run/message-switch/sock");
  return cell;
}

}  // namespace q4::brel_client
