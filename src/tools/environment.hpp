// What the tool readers need of the user's environment: the variables of the login shell
// (the tools read their overrides from there, not from this program's own environment)
// and the search for a tool's command. The program hands in the login shell's through
// the application state's services; tests and measurements hand in their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_env.hpp"

namespace tolvara::tools {

using Environment = shell_env::Environment;

// A folder override of a tool: the variable's value only when it is an absolute path
// (begins with "/"); anything else counts as unset.
std::optional<std::filesystem::path> env_path_var(const Environment& environment, std::string_view name);

// A path as text for the page and the log: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tolvara::tools
