// Codex's config.toml, read for the provider it uses. Kept apart so that only one file
// compiles the TOML reader.
#pragma once

#include <optional>
#include <string_view>

#include "tools/tool_status.hpp"

namespace tolvara::tools {

// Nothing when the text does not parse as TOML.
std::optional<ConfigReading> read_codex_config(std::string_view text);

}  // namespace tolvara::tools
