// The application's fixed configuration: its identity, the main window's label, and the
// updater's verification key.
#pragma once

#include <string_view>

namespace tolvara::shell {

inline constexpr std::string_view kProductName = "TOLVARA Connect";
inline constexpr std::string_view kExecutableName = "tolvara-connect";
inline constexpr std::string_view kMainWindowLabel = "main";

// The public key that verifies update packages: Base64 of the two-line minisign public-key
// text, set when the program is built (TVA_UPDATER_PUBKEY). Empty: no package can be
// verified, so none is installed.
std::string_view updater_public_key();

}  // namespace tolvara::shell
