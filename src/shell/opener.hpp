// Hands an address to the desktop's default program through GIO. Nothing goes
// through a shell: the address is one argument of the launched program, whatever it holds.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvara::shell {

// Opens the address without waiting for the program that shows it.
std::expected<void, std::string> open_uri(const std::string& uri);

}  // namespace tolvara::shell
