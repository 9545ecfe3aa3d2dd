// The UI language, the application facts the page asks for, and this computer's name.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// "vi" unless set to "en".
std::string ui_lang(const App& app);
std::string ui_lang(const AppState& state);
// Exactly "vi" gives "vi"; anything else "en". Rebuilds the tray menu when it changes.
void set_ui_lang(const App& app, std::string_view lang);

// {version, platform, os, api_url, site_url, device, signed_in, persistent_session}
Task<json::Json> app_info(const App& app, std::string lang);

// The name the service knows this computer by, from the system's node name.
std::string machine_name();
std::string machine_name_from(std::string_view node_name);

}  // namespace tolvara::core
