// This computer as the service knows it.
#pragma once

#include <string>
#include <string_view>

namespace tolvara::machine {

// The name the service knows this computer by, from the system's node name: UTF-8 (bad
// bytes replaced), without a final ".local", only letters, digits, space, "'", "-", "."
// and "_" (at most 64 characters), trimmed of spaces; "Desktop" when nothing is left.
std::string machine_name();
std::string machine_name_from(std::string_view node_name);

}  // namespace tolvara::machine
