#include "core/app_info.hpp"

#include "account/origins.hpp"
#include "kernel/command.hpp"
#include "platform/http.hpp"
#include "platform/machine.hpp"

namespace tolvara::core {

std::string ui_lang(const kernel::AppState& state) {
  std::string lang = *state.updater.ui_language.lock();
  return lang.empty() ? "vi" : lang;
}

std::string ui_lang(const kernel::App& app) { return ui_lang(app.state()); }

void set_ui_lang(const kernel::App& app, std::string_view lang, std::uint64_t arrival) {
  const std::string_view mapped = lang == "vi" ? "vi" : "en";
  auto& group = app.state().updater;
  bool changed = false;
  {
    // Compared and stored in one step: no other request lands in between.
    auto stored = group.ui_language.lock();
    if (arrival < group.ui_language_arrival) return;  // a later request is in force
    group.ui_language_arrival = arrival;
    changed = (stored->empty() ? std::string_view("vi") : std::string_view(*stored)) != mapped;
    *stored = mapped;
  }
  if (changed) app.shell().refresh_tray();
}

void set_ui_lang(const kernel::App& app, std::string_view lang) {
  set_ui_lang(app, lang, kernel::next_call_number());
}

Task<json::Json> app_info(const kernel::App& app, std::string lang, std::uint64_t arrival) {
  set_ui_lang(app, lang, arrival);
  json::Json info = json::Json::object();
  info["version"] = http::kVersion;
  info["platform"] = http::kPlatform;
  info["os"] = "linux";
  info["api_url"] = account::api_base_url();
  info["site_url"] = account::site_base_url();
  info["device"] = machine::machine_name();
  // Read without the session lock: a refresh that waits for another process holds it.
  info["signed_in"] = app.state().signed_in.load();
  info["persistent_session"] = app.state().persistent_session.load();
  co_return info;
}

}  // namespace tolvara::core
