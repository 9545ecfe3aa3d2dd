// The headless start modes; each lives in its own subsystem and returns the exit status.
#pragma once

namespace tolvara::core {

int supplier_tunnel_mode(int argc, char** argv);  // "--supplier-tunnel": the headless tunnel

}  // namespace tolvara::core
