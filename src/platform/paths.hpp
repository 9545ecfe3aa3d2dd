// Where the program keeps its files: the home folder and the XDG configuration and data
// folders, each with the program's identifier folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvara::paths {

namespace fs = std::filesystem;

// The program's reverse-domain identifier: it names its folders and keyring service.
inline constexpr std::string_view kIdentifier = "com.tolvara.connect";

// $HOME when set and not empty, else the user database's home folder.
std::optional<fs::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::expected<fs::path, std::string> config_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::expected<fs::path, std::string> data_dir();

std::expected<fs::path, std::string> app_config_dir();
// A file directly in the program's configuration folder; nothing is created.
std::expected<fs::path, std::string> app_config_path(std::string_view file_name);
std::expected<fs::path, std::string> app_data_dir();
// The log folder: the data folder's identifier folder, then "logs".
std::expected<fs::path, std::string> app_log_dir();

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env(const char* name);
// A length of time that an environment variable gives in milliseconds: a whole number above
// zero, digits only; anything else (unset, 0, a sign, a unit, too large) gives nothing.
std::optional<std::chrono::milliseconds> env_milliseconds(const char* name);

}  // namespace tolvara::paths
