// Handing an address or a folder to the desktop's default program through the shell; the
// shell's failure text comes back as an "other" error.
#pragma once

#include <filesystem>
#include <string>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"

namespace tolvara::kernel {

ApiResult<void> open_address(const App& app, const std::string& address);

// Creates the folder with its missing parents (0777 before the creation mask) and opens it.
ApiResult<void> open_folder(const App& app, const std::filesystem::path& folder);

}  // namespace tolvara::kernel
