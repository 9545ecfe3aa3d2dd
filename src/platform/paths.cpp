#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tolvara::paths {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::chrono::milliseconds> env_milliseconds(const char* name) {
  auto given = env(name);
  if (!given) return std::nullopt;
  std::uint32_t ms = 0;
  const char* end = given->data() + given->size();
  const auto [stop, error] = std::from_chars(given->data(), end, ms);
  if (error != std::errc() || stop != end || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {
std::expected<fs::path, std::string> xdg(const char* var, const char* fallback) {
  if (auto v = env(var); v && v->starts_with('/')) return fs::path(*v);
  if (auto h = home_dir()) return *h / fallback;
  return std::unexpected(std::string("could not find the home folder"));
}
}  // namespace

std::expected<fs::path, std::string> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::expected<fs::path, std::string> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::expected<fs::path, std::string> app_config_dir() {
  auto dir = config_dir();
  if (dir) *dir /= kIdentifier;
  return dir;
}
std::expected<fs::path, std::string> app_config_path(std::string_view file_name) {
  auto dir = app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / file_name;
}
std::expected<fs::path, std::string> app_data_dir() {
  auto dir = data_dir();
  if (dir) *dir /= kIdentifier;
  return dir;
}
std::expected<fs::path, std::string> app_log_dir() {
  auto dir = app_data_dir();
  if (dir) *dir /= "logs";
  return dir;
}

}  // namespace tolvara::paths
