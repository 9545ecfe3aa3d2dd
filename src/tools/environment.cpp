#include "tools/environment.hpp"

#include <mutex>

#include "core/shell_env.hpp"

namespace tolvara::tools {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> login_shell_find_tool(std::string_view name) {
  auto found = core::find_tool(name);
  if (!found) return std::nullopt;
  return fs::path(*found);
}

std::mutex g_mutex;
std::shared_ptr<const Environment> g_environment;

}  // namespace

Environment login_shell_environment() {
  return Environment{.env_var = core::shell_env_var, .find_tool = login_shell_find_tool};
}

void set_environment(Environment environment) {
  if (!environment.env_var) environment.env_var = core::shell_env_var;
  if (!environment.find_tool) environment.find_tool = login_shell_find_tool;
  auto shared = std::make_shared<const Environment>(std::move(environment));
  std::lock_guard lock(g_mutex);
  g_environment = std::move(shared);
}

std::shared_ptr<const Environment> current_environment() {
  std::lock_guard lock(g_mutex);
  if (!g_environment) g_environment = std::make_shared<const Environment>(login_shell_environment());
  return g_environment;
}

std::optional<fs::path> env_path_var(const Environment& environment, std::string_view name) {
  auto value = environment.env_var(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

}  // namespace tolvara::tools
