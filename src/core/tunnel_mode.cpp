// The headless supplier tunnel lives in its subsystem.
#include "core/modes.hpp"
#include "supplier_tunnel/headless.hpp"

namespace tolvara::core {

int supplier_tunnel_mode(int argc, char** argv) { return supplier_tunnel::supplier_tunnel_mode(argc, argv); }

}  // namespace tolvara::core
