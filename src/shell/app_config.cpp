#include "shell/app_config.hpp"

#include <cstdlib>

namespace tolvara::shell {

std::string_view updater_public_key() {
#ifdef TVA_DEV_OVERRIDES
  // Test and development builds may verify packages with a key of their own.
  if (const char* key = std::getenv("TVA_UPDATER_PUBKEY"); key && *key) return key;
#endif
  return TVA_UPDATER_PUBKEY;
}

}  // namespace tolvara::shell
