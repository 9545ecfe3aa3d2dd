#include "tools/environment.hpp"

#include "platform/text.hpp"

namespace tolvara::tools {

std::optional<std::filesystem::path> env_path_var(const Environment& environment, std::string_view name) {
  auto value = environment.env_var(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*value);
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace tolvara::tools
