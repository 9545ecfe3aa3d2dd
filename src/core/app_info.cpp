#include "core/app_info.hpp"

#include "account/origins.hpp"
#include "platform/http.hpp"
#include "platform/machine.hpp"

namespace tolvara::core {

std::string ui_lang(const kernel::AppState& state) {
  std::string lang = *state.updater.ui_language.lock();
  return lang.empty() ? "vi" : lang;
}

std::string ui_lang(const kernel::App& app) { return ui_lang(app.state()); }

void set_ui_lang(const kernel::App& app, std::string_view lang) {
  std::string before = ui_lang(app);
  *app.state().updater.ui_language.lock() = lang == "vi" ? "vi" : "en";
  if (ui_lang(app) != before) app.shell().refresh_tray();
}

Task<json::Json> app_info(const kernel::App& app, std::string lang) {
  set_ui_lang(app, lang);
  json::Json info = json::Json::object();
  info["version"] = http::kVersion;
  info["platform"] = http::kPlatform;
  info["os"] = "linux";
  info["api_url"] = account::api_base_url();
  info["site_url"] = account::site_base_url();
  info["device"] = machine::machine_name();
  bool signed_in;
  {
    auto session = co_await app.state().session.lock();
    signed_in = session->has_value();
  }
  info["signed_in"] = signed_in;
  info["persistent_session"] = app.state().persistent_session.load();
  co_return info;
}

}  // namespace tolvara::core
