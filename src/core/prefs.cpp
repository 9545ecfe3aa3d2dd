#include "core/prefs.hpp"

#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace tolvara::core {

std::optional<std::filesystem::path> prefs_path() {
  auto path = paths::app_config_path("desktop.json");
  if (!path) return std::nullopt;
  return *path;
}

std::expected<std::optional<bool>, std::string> parse_prefs(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected(json::type_error(*doc, "a preferences object"));
  const json::Json* background = json::find_member(*doc, "background");
  if (!background || background->is_null()) return std::optional<bool>{};
  if (!background->is_boolean()) return std::unexpected("background: " + json::type_error(*background, "a boolean"));
  return std::optional<bool>(background->get<bool>());
}

std::string prefs_text(bool background) {
  json::Json doc = json::Json::object();
  doc["background"] = background;
  return json::pretty(doc);
}

void load_prefs(kernel::AppState& state) {
  auto path = prefs_path();
  if (!path) return;
  auto text = files::read_file(*path);
  if (!text) return;
  auto parsed = parse_prefs(*text);
  if (!parsed) {
    log::warn(kPrefsLogTarget, "ignoring {}: {}", path->string(), parsed.error());
    return;
  }
  state.tray.prefs.lock()->background = *parsed;
}

std::optional<bool> background_pref(kernel::AppState& state) { return state.tray.prefs.lock()->background; }

kernel::ApiResult<void> save_prefs(kernel::AppState& state, bool background) {
  state.tray.prefs.lock()->background = background;
  auto path = prefs_path();
  if (!path) return {};
  // A file that does not parse is kept aside instead of being overwritten unseen.
  if (auto old = files::read_file(*path); old && !parse_prefs(*old)) {
    files::set_aside_unreadable(*path, kPrefsLogTarget);
  }
  auto written = files::write_atomic(*path, prefs_text(background));
  if (!written) return std::unexpected(kernel::other_error(written.error().message));
  return {};
}

DesktopPrefs current_desktop_prefs(kernel::AppState& state) {
  auto enabled = desktop::autostart_enabled();
  return {.autostart = enabled.value_or(false), .background = background_pref(state)};
}

json::Json desktop_prefs_json(const DesktopPrefs& prefs) {
  json::Json out = json::Json::object();
  out["background"] = json::or_null(prefs.background);
  out["autostart"] = prefs.autostart;
  return out;
}

kernel::ApiResult<json::Json> desktop_prefs(const kernel::App& app) {
  return desktop_prefs_json(current_desktop_prefs(app.state()));
}

kernel::ApiResult<json::Json> set_background(const kernel::App& app, bool background) {
  auto saved = save_prefs(app.state(), background);
  if (!saved) return std::unexpected(saved.error());
  return desktop_prefs(app);
}

kernel::ApiResult<json::Json> set_autostart(const kernel::App& app, bool enabled) {
  auto changed = enabled ? desktop::enable_autostart() : desktop::disable_autostart();
  if (!changed) return std::unexpected(kernel::other_error(changed.error()));
  if (enabled && !background_pref(app.state())) {
    auto saved = save_prefs(app.state(), true);
    if (!saved) return std::unexpected(saved.error());
  }
  return desktop_prefs(app);
}

Task<kernel::Answer> set_autostart_command(const kernel::App& app, const kernel::Args& args) {
  const kernel::App* at = &app;
  const bool enabled = args.flag("enabled");
  co_return co_await runtime::on_blocking([at, enabled] { return set_autostart(*at, enabled); });
}

}  // namespace tolvara::core
