// The desktop preferences: the tri-state background preference kept in desktop.json, and
// the login autostart entry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/command.hpp"
#include "platform/runtime.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

inline constexpr std::string_view kPrefsLogTarget = "tolvara_connect_lib::tray";

// desktop.json in the configuration folder, resolved anew each time.
std::optional<std::filesystem::path> prefs_path();

// The file's "background": true, false, or unset (null or absent); or the parser's text.
std::expected<std::optional<bool>, std::string> parse_prefs(std::string_view text);
// The exact text written: {"background": ...} with a two-space indent, no final newline.
std::string prefs_text(bool background);

// At start-up: reads desktop.json into the state; never fails.
void load_prefs(kernel::AppState& state);
std::optional<bool> background_pref(kernel::AppState& state);
// Keeps the choice in memory first, then writes desktop.json.
kernel::ApiResult<void> save_prefs(kernel::AppState& state, bool background);

struct DesktopPrefs {
  bool autostart = false;
  std::optional<bool> background;
};
DesktopPrefs current_desktop_prefs(kernel::AppState& state);
// {"background": true|false|null, "autostart": bool}
json::Json desktop_prefs_json(const DesktopPrefs& prefs);

// Page commands.
kernel::ApiResult<json::Json> desktop_prefs(const kernel::App& app);
kernel::ApiResult<json::Json> set_background(const kernel::App& app, bool background);
// Blocks: turning the entry on names the path that starts the program later, which may
// check the AppImage it runs from.
kernel::ApiResult<json::Json> set_autostart(const kernel::App& app, bool enabled);
// The page's command: set_autostart on the blocking pool.
Task<kernel::Answer> set_autostart_command(const kernel::App& app, const kernel::Args& args);

}  // namespace tolvara::core
