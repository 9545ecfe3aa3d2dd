// The headless supplier tunnel lives in its subsystem; the service's origin comes from the
// account.
#include "account/origins.hpp"
#include "core/modes.hpp"
#include "supplier_tunnel/headless.hpp"

namespace tolvara::core {

int supplier_tunnel_mode(int argc, char** argv) {
  return supplier_tunnel::supplier_tunnel_mode(argc, argv, account::api_base_url());
}

}  // namespace tolvara::core
