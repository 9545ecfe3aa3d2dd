#include "tools/environment.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>

#include "platform/paths.hpp"

namespace tolvara::tools {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> own_env_var(std::string_view name) { return paths::env(std::string(name).c_str()); }

bool is_executable_regular_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> own_find_tool(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto search = paths::env("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      if (is_executable_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::mutex g_mutex;
std::shared_ptr<const Environment> g_environment;

}  // namespace

Environment process_environment() { return Environment{.env_var = own_env_var, .find_tool = own_find_tool}; }

void set_environment(Environment environment) {
  if (!environment.env_var) environment.env_var = own_env_var;
  if (!environment.find_tool) environment.find_tool = own_find_tool;
  auto shared = std::make_shared<const Environment>(std::move(environment));
  std::lock_guard lock(g_mutex);
  g_environment = std::move(shared);
}

std::shared_ptr<const Environment> current_environment() {
  std::lock_guard lock(g_mutex);
  if (!g_environment) g_environment = std::make_shared<const Environment>(process_environment());
  return g_environment;
}

std::optional<fs::path> env_path_var(const Environment& environment, std::string_view name) {
  auto value = environment.env_var(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

}  // namespace tolvara::tools
