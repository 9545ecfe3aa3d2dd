#include "core/config_paths.hpp"

#include "platform/paths.hpp"

namespace tolvara::core {

account::ApiResult<std::filesystem::path> app_config_path(std::string_view file_name) {
  auto dir = paths::app_config_dir();
  if (!dir) return std::unexpected(account::other_error(dir.error()));
  return *dir / file_name;
}

}  // namespace tolvara::core
