#include "shell/app_config.hpp"

namespace tolvara::shell {

std::string_view updater_public_key() { return TVA_UPDATER_PUBKEY; }

}  // namespace tolvara::shell
