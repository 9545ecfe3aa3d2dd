#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "account/api_error.hpp"

namespace tolvara::core {

// The path of a file directly in the program's configuration folder; nothing is created.
account::ApiResult<std::filesystem::path> app_config_path(std::string_view file_name);

}  // namespace tolvara::core
