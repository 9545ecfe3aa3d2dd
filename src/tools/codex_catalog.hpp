// Codex's model catalog of the service (tolvara-models.json in Codex's folder, named by
// its config.toml): replaced by the service's current list when that changed and Codex
// itself accepts the new file. Never created where there is none; config.toml is never
// touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "kernel/api_error.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/environment.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::tools {

// The most of the service's list that is taken, in bytes.
inline constexpr std::size_t kCodexCatalogBytes = 4'194'304;

// Codex's configuration folder joined with "tolvara-models.json".
std::filesystem::path codex_catalog_path(const Environment& environment);

// The line of a check folder's config.toml that names the catalog: the path as a TOML
// basic string. Nothing for a path that is not UTF-8.
std::optional<std::string> catalog_setting_line(const std::filesystem::path& catalog);

// Whether Codex accepts the catalog: its "debug models" run in a private check folder
// exits with status 0 within the limit.
bool check_codex_catalog(const std::string& codex, const std::filesystem::path& catalog, const std::string& search_path,
                         std::chrono::milliseconds limit);

// The page's "codex_catalog_refresh": "updated", "same", "rejected" or "absent". Codex's
// check is given `check_limit`.
Task<kernel::ApiResult<json::Json>> codex_catalog_refresh(
    kernel::AppState& state, std::string key_id, std::chrono::milliseconds check_limit = std::chrono::seconds(30));

}  // namespace tolvara::tools
