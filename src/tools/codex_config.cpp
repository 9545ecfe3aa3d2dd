#include "tools/codex_config.hpp"

#include <toml++/toml.h>

namespace tolvara::tools {

std::optional<ConfigReading> read_codex_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text, std::string_view("config.toml"));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // In Codex's file any string counts, the empty one included.
  ConfigReading reading;
  if (auto model = root["model"].value_exact<std::string>()) reading.models.emplace_back("model", *model);
  auto provider = root["model_provider"].value_exact<std::string>();
  const toml::table* providers = root["model_providers"].as_table();
  if (!provider || !providers) return reading;
  const toml::table* entry = (*providers)[*provider].as_table();
  if (!entry) return reading;
  reading.base_url = (*entry)["base_url"].value_exact<std::string>();
  reading.key = (*entry)["experimental_bearer_token"].value_exact<std::string>();
  return reading;
}

}  // namespace tolvara::tools
