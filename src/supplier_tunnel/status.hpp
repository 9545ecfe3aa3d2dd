// The live tunnel state sent to the page as "sell://status".
#pragma once

#include <string>

namespace tolvara::supplier_tunnel {

struct TunnelStatus {
  std::string state = "stopped";
  bool paused = false;
};

}  // namespace tolvara::supplier_tunnel
